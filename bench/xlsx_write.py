"""quillmoor.xlsx.write against XlsxWriter's constant_memory mode, in one process.

    .venv/bin/python bench/xlsx_write.py                 # 100,000 rows x 10 columns
    .venv/bin/python bench/xlsx_write.py --rows 20000 --runs 3

Rows (also part of bench/compare.py's table):
12 write a Book as .xlsx vs rustpy-xlsxwriter's write_worksheet given the
   same rows as a list of dicts (a Rust writer), and vs XlsxWriter
   Workbook(constant_memory=True) writing the same values it already holds
   with write_string/write_number, row by row (its fastest loop); the file
   sizes against XlsxWriter's
12 peak memory growth of the whole xlsx.write(book) call (the book already made),
   in a fresh process, resident size sampled every millisecond, at 200,000 and
   4,000,000 cells: it must stay flat as the sheet grows
12 two workbooks written from two threads vs one: throughput ratio (and how
   many processors one write keeps busy: it deflates on a helper thread), and
   vs the same two written in turn
The workload: odd columns texts "item {r}-{c}", even columns numbers r * 0.5.
"""

import argparse
import ctypes
import gc
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import compare  # noqa: E402  (the table and the timing helpers)

import quillmoor  # noqa: E402
from quillmoor import xlsx  # noqa: E402


def values(rows, cols):
    return [[f"item {r}-{c}" if c % 2 else r * 0.5 for c in range(1, cols + 1)]
            for r in range(1, rows + 1)]


def book_of(vals):
    book = quillmoor.Book()
    cell = book.add_sheet("Data").cell
    for r, row_vals in enumerate(vals, 1):
        for c, v in enumerate(row_vals, 1):
            cell(r, c, v if isinstance(v, str) else repr(v))
    return book


def peer_write(vals, path):
    import xlsxwriter

    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Data")
    write_string, write_number = ws.write_string, ws.write_number
    for r, row_vals in enumerate(vals):
        for c, v in enumerate(row_vals):
            if isinstance(v, str):
                write_string(r, c, v)
            else:
                write_number(r, c, v)
    wb.close()


def rust_records(vals):
    names = [f"c{c}" for c in range(1, len(vals[0]) + 1)]
    return [dict(zip(names, row)) for row in vals]


def rust_write(records, path):
    import rustpy_xlsxwriter

    rustpy_xlsxwriter.write_worksheet(records, str(path))


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(rows, cols):
    """Peak resident growth of xlsx.write(book), in this fresh process."""
    book = book_of(values(rows, cols))
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)   # freed memory back first: growth is the writer's
    with tempfile.TemporaryDirectory() as tmp:
        base = rss()
        peak = base
        done = threading.Event()

        def sample():
            nonlocal peak
            while not done.is_set():
                peak = max(peak, rss())
                time.sleep(0.001)

        sampler = threading.Thread(target=sample)
        sampler.start()
        xlsx.write(book, Path(tmp) / "m.xlsx")
        done.set()
        sampler.join()
    print(json.dumps({"growth": peak - base}))


def bench(args, table=compare):
    """Adds rows 12 to ``table``'s rows (compare.py passes itself: run as a script it is __main__)."""
    vals = values(args.rows, args.cols)
    book = book_of(vals)
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp)
        records = rust_records(vals)
        ours = table.median_time(lambda: xlsx.write(book, out / "ours.xlsx"), args.runs)
        rust = table.median_time(lambda: rust_write(records, out / "rust.xlsx"), args.runs)
        theirs = table.median_time(lambda: peer_write(vals, out / "peer.xlsx"), args.runs)
        table.ratio_row("12 xlsx.write(book)", "rustpy-xlsxwriter write_worksheet", ours, rust, 1.5)
        table.ratio_row("12 xlsx.write(book)", "XlsxWriter constant_memory", ours, theirs, 6)
        size, peer_size = (out / "ours.xlsx").stat().st_size, (out / "peer.xlsx").stat().st_size
        table.row("12 xlsx.write file size", "XlsxWriter constant_memory", f"{size / 2**20:.1f} MB",
                  f"{peer_size / 2**20:.1f} MB", "<= 1.1x", size <= 1.1 * peer_size,
                  f"{size / peer_size:.2f}x")

        def threads(n):
            workers = [threading.Thread(target=xlsx.write, args=(book, out / f"t{i}.xlsx"))
                       for i in range(n)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()

        def in_turn():
            for i in range(2):
                xlsx.write(book, out / f"s{i}.xlsx")

        def cpu():
            r = resource.getrusage(resource.RUSAGE_SELF)
            return r.ru_utime + r.ru_stime

        start = cpu()
        one = table.median_time(lambda: threads(1), args.runs)
        middle = cpu()
        two = table.median_time(lambda: threads(2), args.runs)
        after = cpu()
        sequential = table.median_time(in_turn, args.runs)
        # One write already deflates on a helper thread: the cores it keeps busy bound what a
        # second thread can add. CPU seconds per workbook, two at once against one: near 1
        # means nothing serialises them or spins.
        cores = (middle - start) / args.runs / one
        per_workbook = (after - middle) / 2 / (middle - start)
        gain = 2 * one / two
        table.row("12 xlsx.write, 2 threads x 2 workbooks", "1 thread, 1 workbook",
                  f"{two * 1e3:.0f} ms", f"{one * 1e3:.0f} ms", ">= 1.8x", gain >= 1.8,
                  f"{gain:.2f}x throughput; one write keeps {cores:.2f} of {os.cpu_count()} "
                  f"processors busy; CPU per workbook {per_workbook:.2f}x")
        table.row("12 xlsx.write, 2 workbooks on 2 threads", "the same 2 in turn, 1 thread",
                  f"{two * 1e3:.0f} ms", f"{sequential * 1e3:.0f} ms", ">= 1x", two <= sequential,
                  f"{sequential / two:.2f}x")
    growth = {}
    for cells in (200_000, 4_000_000):
        child = subprocess.run([sys.executable, __file__, "--memory-child", "--rows", str(cells // 10),
                                "--cols", "10"], capture_output=True, text=True, check=True)
        growth[cells] = json.loads(child.stdout.strip().splitlines()[-1])["growth"] / 2**20
    small, large = growth[200_000], growth[4_000_000]
    table.row("12 xlsx.write(book) peak memory growth", "at 200,000 cells", f"{large:.0f} MB",
              f"{small:.0f} MB", "< 64 MB", large < 64, "4,000,000 cells against 200,000")


def main():
    ap = argparse.ArgumentParser(description="quillmoor.xlsx.write vs XlsxWriter constant_memory")
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--cols", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--memory-child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.memory_child:
        memory_child(args.rows, args.cols)
        return
    bench(args)
    print(f"\n{args.rows * args.cols:,} cells, median of {args.runs} runs, "
          f"{os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}\n")
    compare.print_table()


if __name__ == "__main__":
    main()
