"""quillmoor against its peers, side by side in one process: ratios only.

Every row builds the same data for us and for the peer, repeats each
measurement and takes the median, and prints one table: the work, the peer,
our time, the peer's time, the ratio, the budget and whether it holds. The
machine is shared and noisy, so only ratios of runs in the same process are
reported, never absolute budgets on time.

    make bench                            # everything, 1,000,000 cells
    .venv/bin/python bench/compare.py --rows 20000 --runs 3   # a quick look

With --json PATH the rows are also written as JSON (make bench writes
bench/results.json, which the documentation's performance page draws).

Rows (100,000 rows x 10 columns, half short texts, half numbers, unless said):
 1 fill: sheet.cell(r, c, v) vs openpyxl ws.cell(r, c, v)
 2 memory per cell: resident growth for both (tracemalloc too for the peer)
 3 to_json vs building the same dicts + json.dumps(separators=(",", ":"))
 4 Sheet.find_cells_by_regex vs a Python re loop over openpyxl cells
 5 readable functions over a list of ReadableCell vs the same Python loop
 6 readable functions over a list of dicts vs a Python loop over the dicts;
   Finder construction in cells per second
 7 Finder over openpyxl-read sheets of the corpus, then searched, vs the same
   searches in Python over the openpyxl cells
 8 scaling, 1 worker vs 2 (core benchmark): a sheet snapshot search and a
   record scan over a list, timed in back-to-back pairs of runs; the ratio is
   the median over the pairs; beside them, the machine's own ceilings (a
   memory stream, a pure computation) measured the same way
 9 a file to its hits (the 1,000,000-cell file written by XlsxWriter, the same
   with a header row, the same with date-times, times of day, durations and
   dates in four columns, and the corpus's largest files): read_sheets into a
   Finder + one regex search of every sheet, the same through read_finder,
   and search_file (no Finder), vs python-calamine + a re loop and vs
   polars.read_excel(engine="calamine") + str.contains
10 the corpus folder searched by the command line, --jobs 1 vs --jobs 2, alone
   and with the two large files of row 9
11 to_json vs orjson.dumps of the same document prebuilt as dicts, on three
   workloads: 100,000 rows x 10 columns (odd columns "item {r}-{c}", even
   columns r*0.5); 20 sheets of 50,000 cells; 1,000,000 long texts that need
   escapes and hold non-ASCII characters (the str is not ASCII); and to_dict
   vs json.loads(to_json())
12 xlsx.write vs rustpy-xlsxwriter and XlsxWriter constant_memory; its memory and two-thread throughput
   (bench/xlsx_write.py, which also runs alone)
13 searches vs polars, the strongest peer for scanning a column of texts: each
   kind of pattern through Sheet, a Finder's ReadableSheet and the readable
   function over ReadableCell, against df.filter(pl.col("value").str.contains(
   "(?i)" + p)) over a (row, col, value) frame; find_cells_by_str against
   str.strip_chars() == text. Hit counts are checked equal. Odd columns hold
   "item {r}-{c}", even columns the numbers r * 0.5.
14 quillmoor.frames.write_rows of that workload (odd columns "item {r}-{c}",
   even columns r * 0.5) from a list of tuples and from a polars DataFrame, vs
   the per-cell loop sheet.cell(r, c, text) over the same values as texts, and
   vs openpyxl ws.append of the same rows; all three fills checked equal
15 polars.DataFrame(sheet) (the long form through __arrow_c_stream__), without
   and with a current search snapshot, vs the same frame built from
   sheet.cells in Python (checked equal); its peak resident growth (a fresh
   process) against the size of the Arrow data
16 a DuckDB query over the sheet (value ilike '%item 5%') gives the count of
   find_cells_by_regex("item 5"); their times side by side
17 other Python threads while native calls wait on locks: one thread runs
   to_json on the 1,000,000-cell sheet in a loop, another adds sheets to the
   same book and cells to them and to the large sheet (every call waits for a
   lock the export holds); a pure-Python ticker thread records its longest
   pause. The peer is the same ticker beside a thread hashing a large block
   (native work without the interpreter lock) and a busy pure-Python thread:
   the pauses the interpreter's own thread switching causes.
18 reading a file to its hits, with a pattern that hits a fifth of the cells and
   one that hits none: search_file and read_finder + search of the 1,000,000-cell
   file vs polars.read_excel(engine="calamine") + str.contains; over the
   corpus's small files (100 cells or fewer each), vs python-calamine + re;
   and search_file's peak memory growth on a sheet of 4,000,000 cells (in a
   child process)
19 the command line (each run a new process, as a user runs it): --jobs 2 vs
   --jobs 1 over a folder of 20 copies of a 200,000-cell file written by
   quillmoor.xlsx.write (runs of the two alternate), with a pattern of few
   hits and with one that every text cell matches; the command over a
   folder of 993 files of ten cells vs the same search as a python-calamine
   + re script (also a new process); and search_file over those files in
   this process vs python-calamine + re, per file.

    .venv/bin/python bench/compare.py --only files     # rows 9 and 10 alone
    .venv/bin/python bench/compare.py --only reading   # rows 18 alone
    .venv/bin/python bench/compare.py --only json      # rows 11 alone
    .venv/bin/python bench/compare.py --only search    # rows 13 alone
    .venv/bin/python bench/compare.py --only frames    # rows 14 to 16 alone
    .venv/bin/python bench/compare.py --only threads   # row 17 alone
    .venv/bin/python bench/compare.py --only cli       # rows 19 alone
"""

import argparse
import datetime
import gc
import importlib.metadata
import hashlib
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time
import threading
import tracemalloc
from pathlib import Path

import openpyxl
import orjson
import polars as pl

import quillmoor
from quillmoor import readable

ROOT = Path(__file__).resolve().parents[1]
CORPUS = ROOT.parent / "shared" / "corpus" / "xlsx"
PATTERN = "total$"
ROWS = []
# The structured rows written by --json: one dict per table row, tagged with
# the group that made it (see write_json).
RECORDS = []
GROUP = ""


def median_time(fn, runs):
    times = []
    for _ in range(runs):
        gc.collect()
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def row(work, peer, ours, theirs, budget, holds, note="", *, ours_s=None, peer_s=None):
    """One row of the table; ``ours_s`` and ``peer_s``, the two times in seconds,
    make it a timed comparison that the documentation draws."""
    ROWS.append((work, peer, ours, theirs, budget, holds, note))
    timed = ours_s is not None and peer_s is not None
    RECORDS.append({
        "group": GROUP, "job": re.sub(r"^\d+ ", "", work), "peer": peer,
        "ours_s": ours_s if timed else None, "peer_s": peer_s if timed else None,
        "ratio": peer_s / ours_s if timed and ours_s > 0 else None,
        "ours": ours, "peer_value": theirs, "budget": budget, "holds": holds, "note": note})


def ratio_row(work, peer, ours, theirs, min_ratio):
    r = theirs / ours
    row(work, peer, f"{ours * 1e3:.0f} ms", f"{theirs * 1e3:.0f} ms",
        f">= {min_ratio:g}x", r >= min_ratio, f"{r:.1f}x", ours_s=ours, peer_s=theirs)


def value_text(r, c):
    """The cell values of every workload: half short texts, half numbers."""
    if c % 2:
        return f"item {r * 7 + c} total" if r % 97 == 0 else f"item {r * 7 + c}"
    return r * 1.25 + c


def timed_fill(cell, values):
    """Seconds for cell(r, c, v) over every value, in the loop users write."""
    t = time.perf_counter()
    for r, vals in enumerate(values, 1):
        for c in range(1, len(vals) + 1):
            cell(r, c, vals[c - 1])
    return time.perf_counter() - t


def fill_ours(rows, cols):
    book = quillmoor.Book()
    texts = [[str(value_text(r, c)) for c in range(1, cols + 1)] for r in range(1, rows + 1)]
    return book, timed_fill(book.add_sheet("Data").cell, texts)


def fill_peer(rows, cols):
    ws = openpyxl.Workbook().active
    values = [[value_text(r, c) for c in range(1, cols + 1)] for r in range(1, rows + 1)]
    return ws, timed_fill(ws.cell, values)


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(which, rows, cols):
    """Resident growth per cell of one fill, in a fresh process."""
    gc.collect()
    before = rss()
    if which == "ours":
        keep = fill_ours(rows, cols)[0]
        traced = ""
    else:
        tracemalloc.start()
        keep = fill_peer(rows, cols)[0]
        traced = tracemalloc.get_traced_memory()[0] / (rows * cols)
        tracemalloc.stop()
    grown = (rss() - before) / (rows * cols)
    print(json.dumps({"rss": grown, "traced": traced}))
    del keep


def memory(which, rows, cols):
    out = subprocess.run([sys.executable, __file__, "--memory-child", which, "--rows", str(rows),
                          "--cols", str(cols)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def bench_workbook(args):
    n = args.rows * args.cols
    book, ours = fill_ours(args.rows, args.cols)
    ws, theirs = fill_peer(args.rows, args.cols)
    ratio_row("1 fill sheet.cell(r, c, v)", "openpyxl ws.cell", ours, theirs, 15)

    mine = memory("ours", args.rows, args.cols)
    peer = memory("peer", args.rows, args.cols)
    row("2 memory per cell", "openpyxl", f"{mine['rss']:.0f} B", f"{peer['rss']:.0f} B "
        f"({peer['traced']:.0f} B traced)", "<= 80 B", mine["rss"] <= 80,
        f"{peer['rss'] / mine['rss']:.1f}x less")

    text = book.to_json()
    ours = median_time(book.to_json, args.runs)
    # The peer builds the dicts from values it already holds (its own cells),
    # then serialises them: the fair pure-Python equivalent of to_json.
    cells = [{"row": c.row, "column": c.column, "value": c.value, "data_type": c.data_type}
             for row_cells in ws.iter_rows() for c in row_cells]

    def peer_json():
        doc = {"sheets": [{"name": "Data", "sheet_state": "visible", "merge_cells": [],
                           "cells": [dict(c) for c in cells],
                           "row_dimensions": {"default_height": 20.0},
                           "column_dimensions": {"default_width": 22.5}, "comments": []}]}
        return json.dumps(doc, separators=(",", ":"))

    theirs = median_time(peer_json, args.runs)
    ratio_row("3 to_json", "dicts + json.dumps", ours, theirs, 20)
    mbs = len(text.encode()) / ours / 1e6
    row("3 to_json throughput", "-", f"{mbs:.0f} MB/s", "-", ">= 400 MB/s", mbs >= 400)

    sheet = book.sheets[0]
    rx = re.compile(PATTERN, re.IGNORECASE)
    peer_cells = [c for row_cells in ws.iter_rows() for c in row_cells]
    assert len(sheet.find_cells_by_regex(PATTERN)) == len(
        [c for c in peer_cells if rx.search(str(c.value))])
    ours = median_time(lambda: sheet.find_cells_by_regex(PATTERN), args.runs)
    theirs = median_time(lambda: [c for c in peer_cells if rx.search(str(c.value))], args.runs)
    ratio_row("4 Sheet.find_cells_by_regex", "re loop, openpyxl cells", ours, theirs, 10)
    return n


def bench_readable(args):
    dicts = [{"row": r, "column": c, "value": value_text(r, c), "formula": None,
              "data_type": "s" if c % 2 else "n", "style_id": None}
             for r in range(1, args.rows + 1) for c in range(1, args.cols + 1)]
    rx = re.compile(PATTERN, re.IGNORECASE)
    cells = readable.find_cells_range_rows(0, 2**32 - 1, dicts)  # ReadableCell, fed back in
    assert len(readable.find_cells_by_regex(PATTERN, cells)) == len(
        [c for c in cells if rx.search(c.value)])
    ours = median_time(lambda: readable.find_cells_by_regex(PATTERN, cells), args.runs)
    theirs = median_time(lambda: [c for c in cells if rx.search(c.value)], args.runs)
    ratio_row("5 find_cells_by_regex(ReadableCell)", "re loop, same cells", ours, theirs, 10)

    ours = median_time(lambda: readable.find_cells_by_regex(PATTERN, dicts), args.runs)
    theirs = median_time(lambda: [d for d in dicts if rx.search(str(d["value"]))], args.runs)
    ratio_row("6 find_cells_by_regex(dicts)", "re loop over dicts", ours, theirs, 1.5)

    # Finder construction adapts every field of every foreign cell once.
    per = len(dicts) // 10
    sheets = [{"name": f"S{i}", "sheet_state": "visible", "merge_cells": [[1, 2, 1, 2]],
               "cells": dicts[i * per:(i + 1) * per]} for i in range(10)]
    t = median_time(lambda: readable.Finder(sheets), args.runs)
    row("6 Finder(sheets) construction", "-", f"{len(dicts) / t / 1e6:.2f} M cells/s", "-", "-",
        None, f"{t * 1e3:.0f} ms")


class Sheet:
    """A foreign sheet as a reader hands it over."""

    def __init__(self, ws):
        self.name = ws.title
        self.sheet_state = ws.sheet_state
        self.merge_cells = [[m.min_row, m.max_row, m.min_col, m.max_col]
                            for m in ws.merged_cells.ranges]
        self.cells = [Cell(c) for r in ws.iter_rows() for c in r if c.value is not None]


class Cell:
    __slots__ = ("row", "column", "value", "formula", "data_type", "style_id")

    def __init__(self, c):
        self.row, self.column, self.value, self.data_type = c.row, c.column, c.value, c.data_type
        self.formula = c.value if c.data_type == "f" else None
        self.style_id = str(c.style_id)


def bench_corpus(args):
    if not CORPUS.is_dir():
        row("7 Finder over the corpus", "re loops", "-", "-", "-", None,
            f"skipped: no corpus at {CORPUS}")
        return
    books = []
    for path in sorted(CORPUS.glob("*.xlsx")):
        try:
            books.append(openpyxl.load_workbook(path))
        except Exception:  # noqa: BLE001 - a file openpyxl cannot read is not ours to time
            continue
    sheets = [Sheet(ws) for wb in books for ws in wb.worksheets]
    n = sum(len(s.cells) for s in sheets)
    patterns = [r"^total", r"\d{4}-\d\d-\d\d", r"[a-z]+ [a-z]+", r"^\s*$"]
    compiled = [re.compile(p, re.IGNORECASE) for p in patterns]

    def ours():
        finder = readable.Finder(sheets)
        return sum(len(s.find_cells_by_regex(p)) for s in finder.sheets for p in patterns)

    def theirs():
        hits = 0
        for s in sheets:
            for rx in compiled:
                hits += sum(1 for c in s.cells if rx.search(str(c.value)))
        return hits

    ours_t = median_time(ours, args.runs)
    theirs_t = median_time(theirs, args.runs)
    ratio_row(f"7 Finder + 4 searches, corpus ({n:,} cells)", "re loops, openpyxl cells",
              ours_t, theirs_t, 1)


def bench_scaling(args):
    exe = ROOT / "build-core" / "bench" / "search_bench"
    if not exe.exists():
        row("8 scaling", "1 worker", "-", "-", ">= 1.85x", None,
            "skipped: build the core benchmarks first (make bench does)")
        return
    # Timed in back-to-back pairs inside the benchmark (one worker, then two,
    # or the other way round): a single run on a shared machine moves by a
    # third, and two runs minutes apart need not meet the same neighbours.
    out = subprocess.run([str(exe), "--benchmark_filter=BM_Pairs", "--benchmark_format=json"],
                         capture_output=True, text=True, check=True)
    found = {b["name"].split("/")[0]: b for b in json.loads(out.stdout)["benchmarks"]}
    for name, work, budget in [
            ("BM_PairsSnapshotAlternation", "sheet snapshot, regex without literal, 1M cells", 1.85),
            ("BM_PairsFilterLiteralReadOnly", "record scan (list), regex filter, 1M cells", 1.85),
            # Not ours to hold: how far this machine lets two cores go, with
            # memory alone and with computation alone.
            ("BM_PairsMemoryStream", "reference: one word per cache line of 64 MiB", None),
            ("BM_PairsCompute", "reference: 1M items of pure computation", None)]:
        b = found[name]
        row(f"8 scaling, {work}", "1 worker", f"{b['two_ms']:.1f} ms (2 workers)",
            f"{b['one_ms']:.1f} ms", "-" if budget is None else f">= {budget}x",
            None if budget is None else b["speedup"] >= budget,
            f"{b['speedup']:.2f}x (median of {int(b['pairs'])} pairs)")


def write_bench_file(path, rows, cols, header=False, dates=False):
    """The workload as a real file: odd columns "item {r}-{c}", even columns r * 0.5.

    With header, row 1 names the columns ("column {c}") above rows - 1 rows
    of data: every number column then mixes texts and numbers. With dates,
    columns 2, 4, 6 and 8 hold a date-time a minute apart, a time of day, a
    duration ([h]:mm) and a date, each a serial number in its format, as a
    report's dated rows do."""
    import xlsxwriter

    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Data")
    serials = {}
    if dates:
        serials = {
            2: (wb.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"}), lambda r: 43831 + r / 1440),
            4: (wb.add_format({"num_format": "hh:mm"}), lambda r: r % 1440 / 1440),
            6: (wb.add_format({"num_format": "[h]:mm"}), lambda r: r / 96),
            8: (wb.add_format({"num_format": "dd/mm/yyyy"}), lambda r: 43831 + r % 3000)}
    if header:
        ws.write_row(0, 0, [f"column {c}" for c in range(1, cols + 1)])
    for r in range(2 if header else 1, rows + 1):
        for c in range(1, cols + 1):
            if c % 2:
                ws.write_string(r - 1, c - 1, f"item {r}-{c}")
            elif c in serials:
                ws.write_number(r - 1, c - 1, serials[c][1](r), serials[c][0])
            else:
                ws.write_number(r - 1, c - 1, r * 0.5)
    wb.close()


def bench_files(args):
    import tempfile

    import polars as pl
    import python_calamine

    from quillmoor import xlsx

    pattern = r"item 9\d*-3$"  # a thousandth of the texts or so, none of the numbers

    def ours_finder(path):
        finder = readable.Finder(xlsx.read_sheets(path))
        return sum(len(s.find_cells_by_regex(pattern)) for s in finder.sheets)

    def ours_read_finder(path):
        finder = xlsx.read_finder(path)
        return sum(len(s.find_cells_by_regex(pattern)) for s in finder.sheets)

    def ours_direct(path):
        return len(xlsx.search_file(path, pattern).hits)

    def calamine_re(path):
        rx = re.compile(pattern, re.IGNORECASE)
        hits = 0
        workbook = python_calamine.CalamineWorkbook.from_path(str(path))
        for name in workbook.sheet_names:
            for values in workbook.get_sheet_by_name(name).to_python():
                hits += sum(1 for v in values if v != "" and rx.search(str(v)))
        return hits

    def polars_contains(path):
        frames = pl.read_excel(path, sheet_id=0, engine="calamine", has_header=False,
                               infer_schema_length=0, raise_if_empty=False)
        return sum(df.select(pl.col(c).str.contains("(?i)" + pattern).sum()).item()
                   for df in frames.values() for c in df.columns)

    # The dated file lies outside the folder row 10 searches, which holds the
    # two files before it.
    with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryDirectory() as tmp_dates:
        big = Path(tmp) / "bench.xlsx"
        write_bench_file(big, args.rows, args.cols)
        headed = Path(tmp) / "bench-header.xlsx"
        write_bench_file(headed, args.rows, args.cols, header=True)
        dated = Path(tmp_dates) / "bench-dates.xlsx"
        write_bench_file(dated, args.rows, args.cols, dates=True)
        files = [(f"{args.rows * args.cols:,}-cell file", big),
                 (f"{args.rows * args.cols:,}-cell file, header row", headed),
                 (f"{args.rows * args.cols:,}-cell file, dates and times", dated)]
        manifest = CORPUS.parent / "manifest.json"
        if manifest.is_file():
            facts = json.loads(manifest.read_text(encoding="utf-8"))["files"]
            size = {name: sum(s["non_empty_cells"] for s in f["sheets"]) for name, f in facts.items()}
            for name in sorted(size, key=lambda name: -size[name])[:2]:  # the most cells
                files.append((f"corpus {name} ({size[name]:,} cells)", CORPUS / name))
        for label, path in files:
            counts = {f.__name__: f(path)
                      for f in (ours_finder, ours_read_finder, ours_direct, calamine_re)}
            try:
                counts["polars"] = polars_contains(path)
            except Exception as e:  # noqa: BLE001 - a file polars cannot read
                counts["polars"] = f"{type(e).__name__}"
            readable_by_all = {v for k, v in counts.items()
                               if k != "polars" or isinstance(v, int)}
            assert len(readable_by_all) == 1, counts  # the same hits for all
            finder_t = median_time(lambda: ours_finder(path), args.runs)
            read_finder_t = median_time(lambda: ours_read_finder(path), args.runs)
            direct_t = median_time(lambda: ours_direct(path), args.runs)
            calamine_t = median_time(lambda: calamine_re(path), args.runs)
            ratio_row(f"9 {label}: read_sheets+Finder+search", "python-calamine + re loop",
                      finder_t, calamine_t, 1)
            ratio_row(f"9 {label}: read_finder+search", "python-calamine + re loop",
                      read_finder_t, calamine_t, 1)
            ratio_row(f"9 {label}: search_file", "python-calamine + re loop",
                      direct_t, calamine_t, 1)
            readable_by_polars = isinstance(counts["polars"], int)
            if readable_by_polars:
                polars_t = median_time(lambda: polars_contains(path), args.runs)
            for work, ours_t in (("read_finder+search", read_finder_t), ("search_file", direct_t)):
                if readable_by_polars:
                    ratio_row(f"9 {label}: {work}", "polars read_excel + str.contains",
                              ours_t, polars_t, 1)
                else:
                    row(f"9 {label}: {work}", "polars read_excel + str.contains", "-", "-",
                        ">= 1x", None, f"polars cannot read it ({counts['polars']})")

        # Row 10: the command line over many small files (the corpus), where one
        # process does it all, and over them and the two large files, where
        # --jobs 2 starts a second process.
        def cli(jobs, paths):
            subprocess.run([sys.executable, "-m", "quillmoor", "search", "-c", pattern, *paths,
                            "--jobs", str(jobs)], capture_output=True, check=False)

        folders = [("10 corpus folder", [str(CORPUS)]),
                   ("10 corpus folder + the two large files", [str(CORPUS), tmp])]
        for label, paths in folders:
            if not CORPUS.is_dir():
                row(label, "--jobs 1", "-", "-", "-", None, f"skipped: no corpus at {CORPUS}")
                continue
            n_files = len(xlsx.spreadsheet_files(paths))
            one = median_time(lambda: cli(1, paths), args.runs)
            two = median_time(lambda: cli(2, paths), args.runs)
            row(f"{label} ({n_files} files), command line", "--jobs 1",
                f"{two * 1e3:.0f} ms (--jobs 2)", f"{one * 1e3:.0f} ms", "-", None,
                f"{one / two:.2f}x")


def reading_memory_child(path):
    """Peak RSS growth (MiB) of search_file over `path`, printed by a child process."""
    from quillmoor import xlsx

    before = rss()
    hits = len(xlsx.search_file(path, "-[13]$").hits)
    print(json.dumps({"grown": (rss() - before) / 2**20, "hits": hits}))


def bench_reading(args):
    import tempfile

    import polars as pl
    import python_calamine

    from quillmoor import xlsx

    # Odd columns hold "item {r}-{c}": "-[13]$" hits columns 1 and 3, a fifth
    # of the cells; the other hits none, and finds that out in every cell.
    patterns = [("a fifth of the cells", r"-[13]$"), ("no cell", r"^never there$")]

    def polars_contains(path, pattern):
        frames = pl.read_excel(path, sheet_id=0, engine="calamine", has_header=False,
                               infer_schema_length=0, raise_if_empty=False)
        return sum(df.select(pl.col(c).str.contains("(?i)" + pattern).sum()).item()
                   for df in frames.values() for c in df.columns)

    def calamine_re(paths, pattern):
        rx = re.compile(pattern, re.IGNORECASE)
        hits = 0
        for path in paths:
            workbook = python_calamine.CalamineWorkbook.from_path(str(path))
            for name in workbook.sheet_names:
                for values in workbook.get_sheet_by_name(name).to_python():
                    hits += sum(1 for v in values if v != "" and rx.search(str(v)))
        return hits

    def read_finder_search(paths, pattern):
        return sum(len(s.find_cells_by_regex(pattern))
                   for path in paths for s in xlsx.read_finder(path).sheets)

    def search_file(paths, pattern):
        return sum(len(xlsx.search_file(path, pattern).hits) for path in paths)

    with tempfile.TemporaryDirectory() as tmp:
        big = Path(tmp) / "bench.xlsx"
        write_bench_file(big, args.rows, args.cols)
        n = args.rows * args.cols
        for what, pattern in patterns:
            counts = {polars_contains(big, pattern), read_finder_search([big], pattern),
                      search_file([big], pattern)}
            assert len(counts) == 1, counts
            polars_t = median_time(lambda: polars_contains(big, pattern), args.runs)
            for work, fn in (("search_file", search_file), ("read_finder+search", read_finder_search)):
                ours_t = median_time(lambda: fn([big], pattern), args.runs)
                ratio_row(f"18 {n:,}-cell file, {what}: {work}",
                          "polars read_excel + str.contains", ours_t, polars_t, 4)
        small = []
        manifest = CORPUS.parent / "manifest.json"
        if manifest.is_file():
            facts = json.loads(manifest.read_text(encoding="utf-8"))["files"]
            small = [CORPUS / name for name, f in sorted(facts.items())
                     if name.endswith((".xlsx", ".xlsm")) and (CORPUS / name).is_file()
                     and sum(s["non_empty_cells"] for s in f["sheets"]) <= 100]
            readable_small = []
            for path in small:
                try:
                    calamine_re([path], ".")
                    readable_small.append(path)
                except Exception:  # noqa: BLE001 - a file calamine cannot read is not timed
                    pass
            small = readable_small
        if not small:
            row("18 small corpus files", "python-calamine + re", "-", "-", ">= 1.5x", None,
                f"skipped: no corpus at {CORPUS}")
        for what, pattern in patterns if small else []:
            assert calamine_re(small, pattern) == search_file(small, pattern) == \
                read_finder_search(small, pattern)
            theirs = median_time(lambda: calamine_re(small, pattern), args.runs)
            for work, fn in (("search_file", search_file), ("read_finder+search", read_finder_search)):
                ours_t = median_time(lambda: fn(small, pattern), args.runs)
                ratio_row(f"18 {len(small)} small corpus files, {what}: {work}",
                          "python-calamine + re", ours_t, theirs, 1.5)
        # Memory: a sheet four times the size, searched in a child process.
        huge = Path(tmp) / "huge.xlsx"
        write_bench_file(huge, args.rows * 4, args.cols)
        out = subprocess.run([sys.executable, __file__, "--reading-memory-child", str(huge)],
                             capture_output=True, text=True, check=True)
        found = json.loads(out.stdout)
        row(f"18 search_file peak memory growth, {4 * n:,} cells", "-",
            f"{found['grown']:.0f} MiB", "-", "< 150 MiB", found["grown"] < 150,
            f"{found['hits']:,} hits")
# The peer of the command line: the loop a user writes with python-calamine.
CALAMINE_SCRIPT = """
import os, re, sys
import python_calamine

rx = re.compile(sys.argv[2], re.IGNORECASE)
hits = 0
for folder, dirs, files in os.walk(sys.argv[1]):
    dirs.sort()
    for name in sorted(files):
        if name.endswith(".xlsx"):
            workbook = python_calamine.CalamineWorkbook.from_path(os.path.join(folder, name))
            for sheet in workbook.sheet_names:
                for values in workbook.get_sheet_by_name(sheet).to_python():
                    hits += sum(1 for v in values if v != "" and rx.search(str(v)))
print(hits)
"""


def bench_cli(args):
    import shutil
    import tempfile

    import python_calamine

    from quillmoor import xlsx

    def command(*argv):
        proc = subprocess.run([sys.executable, "-m", "quillmoor", "search", "-c", *argv],
                              capture_output=True, text=True, check=False)
        assert proc.returncode in (0, 1) and not proc.stderr, proc.stderr
        return sum(int(line.rsplit("\t", 1)[1]) for line in proc.stdout.splitlines())

    def calamine_script(folder, pattern):
        proc = subprocess.run([sys.executable, "-c", CALAMINE_SCRIPT, folder, pattern],
                              capture_output=True, text=True, check=True)
        return int(proc.stdout)

    def calamine_re(path, rx):
        hits = 0
        workbook = python_calamine.CalamineWorkbook.from_path(path)
        for name in workbook.sheet_names:
            for values in workbook.get_sheet_by_name(name).to_python():
                hits += sum(1 for v in values if v != "" and rx.search(str(v)))
        return hits

    with tempfile.TemporaryDirectory() as tmp:
        # 20 copies of a 200,000-cell file: --jobs 2 against --jobs 1.
        big = Path(tmp) / "big"
        big.mkdir()
        book = quillmoor.Book()
        cell = book.add_sheet("Data").cell
        for r in range(1, 20_001):
            for c in range(1, 11):
                cell(r, c, str(value_text(r, c)))
        xlsx.write(book, big / "copy-00.xlsx")
        for i in range(1, 20):
            shutil.copy(big / "copy-00.xlsx", big / f"copy-{i:02}.xlsx")
        # A few hits, then half the cells (each a line for a search process
        # to hand back).
        for pattern, hits, budget in (("item 9[0-9]*5$", "few hits", 1.7),
                                      ("item", "half the cells hit", 1)):
            assert command(pattern, str(big), "--jobs", "1") == \
                command(pattern, str(big), "--jobs", "2")
            one, two = [], []
            for _ in range(args.runs):  # alternating, so that both meet the same neighbours
                one.append(median_time(lambda: command(pattern, str(big), "--jobs", "1"), 1))
                two.append(median_time(lambda: command(pattern, str(big), "--jobs", "2"), 1))
            ratio_row(f"19 command line, 20 files of 200,000 cells, {hits}: --jobs 2", "--jobs 1",
                      statistics.median(two), statistics.median(one), budget)

        # 993 files of ten cells.
        small = Path(tmp) / "small"
        small.mkdir()
        for i in range(993):
            book = quillmoor.Book()
            cell = book.add_sheet("Sheet1").cell
            for r in range(1, 6):
                cell(r, 1, f"row {r} of file {i}")
                cell(r, 2, str(r * i * 0.5))
            xlsx.write(book, small / f"small-{i:03}.xlsx")
        pattern = "row 3 of file 9"
        assert command(pattern, str(small)) == calamine_script(str(small), pattern) > 0
        ratio_row("19 command line, 993 files of 10 cells", "python-calamine + re script",
                  median_time(lambda: command(pattern, str(small)), args.runs),
                  median_time(lambda: calamine_script(str(small), pattern), args.runs), 1)
        files = sorted(str(f) for f in small.iterdir())
        rx = re.compile(pattern, re.IGNORECASE)
        ours = median_time(lambda: [xlsx.search_file(f, pattern) for f in files], args.runs)
        theirs = median_time(lambda: [calamine_re(f, rx) for f in files], args.runs)
        row("19 search_file, 993 files of 10 cells, per file", "python-calamine + re loop",
            f"{ours / len(files) * 1e3:.2f} ms", f"{theirs / len(files) * 1e3:.2f} ms",
            ">= 1.5x", theirs / ours >= 1.5, f"{theirs / ours:.1f}x")


def json_sheet(book, name, rows, cols, text):
    """One sheet of a to_json workload: text(r, c) in odd columns, r*0.5 in even ones."""
    cell = book.add_sheet(name).cell
    for r in range(1, rows + 1):
        half = str(r * 0.5)
        for c in range(1, cols + 1):
            cell(r, c, text(r, c) if c % 2 else half)


def long_text(r, c):
    """A long text that needs escapes (quotes, tab, backslash) and is not ASCII."""
    return f'Straße {r}-{c}: "Größe" über\tTabelle\\Maß – {r * 3 + c} € je Stück, geprüft'


def bench_json(args):
    """Rows 11: to_json against orjson.dumps of the document as dicts."""
    workloads = []
    book = quillmoor.Book()
    json_sheet(book, "Data", args.rows, args.cols, lambda r, c: f"item {r}-{c}")
    workloads.append(("11 to_json, 1 sheet", book))
    book = quillmoor.Book()
    per = max(1, args.rows // 20)
    for i in range(20):
        json_sheet(book, f"S{i + 1}", per, args.cols, lambda r, c: f"item {r}-{c}")
    workloads.append(("11 to_json, 20 sheets", book))
    book = quillmoor.Book()
    json_sheet(book, "Texts", args.rows, args.cols, long_text)
    workloads.append(("11 to_json, long non-ASCII texts", book))
    for work, book in workloads:
        text = book.to_json()
        doc = book.to_dict()
        data = orjson.dumps(doc)
        assert data == text.encode(), f"{work}: orjson writes other bytes"
        ours = median_time(book.to_json, args.runs)
        theirs = median_time(lambda: orjson.dumps(doc), args.runs)
        gbs = len(data) / ours / 1e9
        ratio_row(f"{work} ({len(data) / 1e6:.0f} MB)", "orjson.dumps(dicts)", ours, theirs, 3)
        row(f"{work}: throughput", "-", f"{gbs:.2f} GB/s", "-", ">= 1.5 GB/s", gbs >= 1.5)
        # The memory floor: copying a block as large as the str into fresh
        # memory (what any writer of a new str of this size pays at least:
        # the kernel zero-fills the new pages, then the text is stored).
        size = sys.getsizeof(text)
        block = bytearray(size)
        floor = median_time(lambda: bytes(block), args.runs)
        row(f"{work}: memory floor", f"copy of {size / 1e6:.0f} MB to fresh memory",
            f"{ours * 1e3:.0f} ms", f"{floor * 1e3:.0f} ms", "-", None,
            f"{size / floor / 1e9:.2f} GB/s, ours {ours / floor:.1f}x the floor")
        del doc, block, text
    book = workloads[0][1]
    ours = median_time(book.to_dict, args.runs)
    theirs = median_time(lambda: json.loads(book.to_json()), args.runs)
    row("11 to_dict, 1 sheet", "json.loads(to_json())", f"{ours * 1e3:.0f} ms",
        f"{theirs * 1e3:.0f} ms", "-", None, f"{theirs / ours:.2f}x")


def bench_xlsx(args):
    import xlsx_write  # bench/xlsx_write.py, beside this file

    xlsx_write.bench(args, sys.modules[__name__])


SEARCH_PATTERNS = [
    ("literal", "item 5"),
    ("anchored, classes", r"^item \d+-[13]$"),
    ("quantified class", r"(?i)ITEM 9\d{3}-7"),
    ("alternation", r"total|item 42-|item 4242-"),
    ("no hit", "grand total"),
]
STR_TEXT = "item 500-3"


def search_text(r, c):
    """Value text of the search workload's cell (r, c), as the cell shows it."""
    if c % 2:
        return f"item {r}-{c}"
    return f"{r // 2}.5" if r % 2 else str(r // 2)


def bench_search(args):
    book = quillmoor.Book()
    sheet = book.add_sheet("Data")
    rows, cols = [], []
    texts = []
    for r in range(1, args.rows + 1):
        for c in range(1, args.cols + 1):
            t = search_text(r, c)
            sheet.cell(r, c, t)
            rows.append(r)
            cols.append(c)
            texts.append(t)
    df = pl.DataFrame({"row": pl.Series(rows, dtype=pl.UInt32),
                       "col": pl.Series(cols, dtype=pl.UInt16), "value": texts})
    foreign = [{"row": r, "column": c, "value": t, "formula": None,
                "data_type": "s" if c % 2 else "n", "style_id": None}
               for r, c, t in zip(rows, cols, texts)]
    del rows, cols, texts
    finder = readable.Finder([{"name": "Data", "sheet_state": "visible", "merge_cells": [],
                               "cells": foreign}])
    del foreign
    rsheet = finder.sheets[0]
    rcells = rsheet.cells
    ours = [("Sheet", sheet.find_cells_by_regex),
            ("ReadableSheet", rsheet.find_cells_by_regex),
            ("readable fn", lambda p: readable.find_cells_by_regex(p, rcells))]
    for kind, p in SEARCH_PATTERNS:
        peer = lambda: df.filter(pl.col("value").str.contains("(?i)" + p))  # noqa: E731
        hits = peer().height
        theirs = median_time(peer, args.runs)
        for name, fn in ours:
            assert len(fn(p)) == hits, (name, p, len(fn(p)), hits)
            t = median_time(lambda: fn(p), args.runs)
            ratio_row(f"13 {name} regex, {kind} ({hits:,} hits)", "polars str.contains", t,
                      theirs, 1.5)
    peer = lambda: df.filter(pl.col("value").str.strip_chars() == STR_TEXT)  # noqa: E731
    hits = peer().height
    theirs = median_time(peer, args.runs)
    for name, fn in [("Sheet", sheet.find_cells_by_str),
                     ("ReadableSheet", rsheet.find_cells_by_str),
                     ("readable fn", lambda t: readable.find_cells_by_str(t, rcells))]:
        assert len(fn(STR_TEXT)) == hits, (name, len(fn(STR_TEXT)), hits)
        t = median_time(lambda: fn(STR_TEXT), args.runs)
        ratio_row(f"13 {name} find_cells_by_str ({hits:,} hits)", "polars strip_chars ==", t,
                  theirs, 1.5)


def frame_text(r, c):
    """The bulk fill workload (design notes' 1,000,000 cells): odd columns
    "item {r}-{c}", even columns the numbers r * 0.5."""
    return f"item {r}-{c}" if c % 2 else r * 0.5


def median_fill(fill, runs):
    """Median seconds of fill(sheet) into a fresh sheet; freeing the sheet is not timed."""
    times = []
    for _ in range(runs):
        sheet = quillmoor.Book().add_sheet("Data")
        gc.collect()
        t = time.perf_counter()
        fill(sheet)
        times.append(time.perf_counter() - t)
        del sheet
    return statistics.median(times)


def peak_growth_child(rows, cols):
    """Peak resident growth of polars.DataFrame(sheet), in a fresh process, and the
    Arrow data's size (the buffers the sheet's stream hands out)."""
    import quillmoor.frames
    sheet = quillmoor.Book().add_sheet("Data")
    quillmoor.frames.write_rows(sheet, [tuple(frame_text(r, c) for c in range(1, cols + 1))
                                        for r in range(1, rows + 1)])
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:  # resets the peak (VmHWM) to the current size
        f.write("5")
    before = rss()
    df = pl.DataFrame(sheet)
    with open("/proc/self/status") as f:
        peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
    del df
    import pyarrow as pa
    print(json.dumps({"growth": peak - before, "arrow": pa.table(sheet).nbytes}))


def bench_frames(args):
    import duckdb
    import quillmoor.frames
    n = args.rows * args.cols
    values = [tuple(frame_text(r, c) for c in range(1, args.cols + 1)) for r in range(1, args.rows + 1)]
    texts = [[str(v) for v in row] for row in values]
    names = [f"c{c}" for c in range(1, args.cols + 1)]
    df = pl.DataFrame(values, schema=names, orient="row")

    def loop(sheet):
        cell = sheet.cell
        for r, row_texts in enumerate(texts, 1):
            for c in range(1, len(row_texts) + 1):
                cell(r, c, row_texts[c - 1])

    def tuples(sheet):
        quillmoor.frames.write_rows(sheet, values)

    def frame(sheet):
        quillmoor.frames.write_rows(sheet, df)

    def openpyxl_append():
        ws = openpyxl.Workbook().active
        for row_values in values:
            ws.append(row_values)

    # Equal results first: the three fills give the same document.
    docs = []
    for fill in (loop, tuples, frame):
        book = quillmoor.Book()
        fill(book.add_sheet("Data"))
        docs.append(book.to_json())
        del book
    assert docs[0] == docs[1] == docs[2]
    del docs
    looped = median_fill(loop, args.runs)
    ours = median_fill(tuples, args.runs)
    ratio_row(f"14 write_rows, {n:,} cells from tuples", "sheet.cell loop", ours, looped, 5)
    ours = median_fill(frame, args.runs)
    ratio_row(f"14 write_rows, {n:,} cells from polars", "sheet.cell loop", ours, looped, 20)
    theirs = median_time(openpyxl_append, max(1, min(args.runs, 3)))
    ratio_row(f"14 write_rows, {n:,} cells from polars", "openpyxl ws.append", ours, theirs, 50)

    sheet = quillmoor.Book().add_sheet("Data")
    quillmoor.frames.write_rows(sheet, values)

    def from_cells():
        cells = sheet.cells
        return pl.DataFrame({
            "row": pl.Series([c.row for c in cells], dtype=pl.UInt32),
            "column": pl.Series([c.column for c in cells], dtype=pl.UInt16),
            "value": [c.value for c in cells], "data_type": [c.data_type for c in cells],
            "formula": pl.Series([c.formula for c in cells], dtype=pl.String)})

    assert pl.DataFrame(sheet).equals(from_cells())
    theirs = median_time(from_cells, args.runs)
    ours = median_time(lambda: pl.DataFrame(sheet), args.runs)
    ratio_row("15 polars.DataFrame(sheet), no snapshot", "frame from sheet.cells", ours, theirs, 10)
    sheet.find_cells_by_regex("item 5")  # a current search snapshot from here on
    ours = median_time(lambda: pl.DataFrame(sheet), args.runs)
    ratio_row("15 polars.DataFrame(sheet), snapshot", "frame from sheet.cells", ours, theirs, 10)
    out = subprocess.run([sys.executable, __file__, "--frames-memory-child", "--rows", str(args.rows),
                          "--cols", str(args.cols)], capture_output=True, text=True, check=True)
    mem = json.loads(out.stdout.strip().splitlines()[-1])
    ratio = mem["growth"] / mem["arrow"]
    row("15 polars.DataFrame(sheet) peak growth", "Arrow data size", f"{mem['growth'] / 1e6:.0f} MB",
        f"{mem['arrow'] / 1e6:.0f} MB", "< 2x", ratio < 2, f"{ratio:.2f}x")

    query = "select count(*) from sheet where value ilike '%item 5%'"
    count = duckdb.sql(query).fetchall()[0][0]
    hits = len(sheet.find_cells_by_regex("item 5"))
    assert count == hits, (count, hits)
    ours = median_time(lambda: sheet.find_cells_by_regex("item 5"), args.runs)

    def by_duckdb():
        assert sheet is not None  # DuckDB finds `sheet` among this frame's variables
        return duckdb.sql(query).fetchall()

    theirs = median_time(by_duckdb, args.runs)
    ratio_row(f"16 find_cells_by_regex ({hits:,} hits)", "duckdb over the sheet, same count",
              ours, theirs, 1)
def longest_pause(work, seconds):
    """The longest gap between two ticks of a pure-Python ticker thread, in
    seconds, while work(stop) runs on two other threads (each returns when
    the stop event is set)."""
    stop = threading.Event()
    started = threading.Barrier(3)
    gaps = []

    def ticker():
        started.wait()
        longest = 0.0
        last = time.perf_counter()
        while not stop.is_set():
            time.sleep(0.0005)
            now = time.perf_counter()
            longest = max(longest, now - last)
            last = now
        gaps.append(longest)

    def worker(i):
        started.wait()
        work(i, stop)

    threads = [threading.Thread(target=ticker)] + [
        threading.Thread(target=worker, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return gaps[0]


def bench_threads(args):
    """Row 17: a Python thread's longest pause while native calls wait on locks."""
    book = quillmoor.Book()
    json_sheet(book, "Data", args.rows, args.cols, lambda r, c: f"item {r}-{c}")
    data = book.sheets[0]
    exports = [0]
    added = [0]

    def ours(i, stop):
        if i == 0:
            while not stop.is_set():
                book.to_json()
                exports[0] += 1
            return
        sheet = None
        n = 0
        while not stop.is_set():
            n += 1
            if sheet is None or n % 10 == 0:  # a sheet per ten rounds, so the export stays its size
                sheet = book.add_sheet(f"Added {n}")
                added[0] += 1
            for c in range(1, 11):
                sheet.cell(n, c, f"added {n}-{c}")
            data.cell(args.rows + 1, 1 + n % args.cols, f"added {n}")

    blob = bytes(64 << 20)

    def peer(i, stop):
        # The same shape without our locks: native work that lets go of the
        # interpreter lock (hashlib over a large block) beside a busy
        # pure-Python thread.
        x = 0
        while not stop.is_set():
            if i == 0:
                hashlib.sha256(blob)
            else:
                x = (x * 31 + i) % 1000003

    seconds = max(2.0, args.runs * 0.6)
    mine = longest_pause(ours, seconds)
    theirs = longest_pause(peer, seconds)
    assert exports[0] > 0 and added[0] > 0, "a thread made no progress"
    assert len(book.sheets) == 1 + added[0]
    row(f"17 longest pause of a Python thread ({exports[0]} exports, {added[0]} sheets added)",
        "hashlib + a pure-Python thread", f"{mine * 1e3:.1f} ms", f"{theirs * 1e3:.1f} ms",
        "< 20 ms", mine < 0.020, f"{mine / theirs:.1f}x the interpreter's own")


def print_table():
    headers = ("work", "peer", "ours", "peer", "budget", "holds", "ratio / note")
    lines = [headers] + [(w, p, o, t, b, {True: "yes", False: "NO", None: "-"}[h], n)
                         for w, p, o, t, b, h, n in ROWS]
    widths = [max(len(str(line[i])) for line in lines) for i in range(len(headers))]
    for i, line in enumerate(lines):
        print("  ".join(str(x).ljust(w) for x, w in zip(line, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))


def package_version(name):
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return None


def processor_name():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def write_json(path, args, argv):
    """The rows as JSON beside the table: what was measured, on what, and how.

    Every row has its group (the --only name), its job, its peer, both times
    in seconds and the ratio (the peer's time over ours: above 1 we are
    faster) when it is a timed comparison, and the table's texts; the
    documentation draws every timed row, whatever its group.
    """
    peers = ["polars", "orjson", "openpyxl", "XlsxWriter", "python-calamine", "fastexcel",
             "pyarrow", "duckdb", "rustpy-xlsxwriter"]
    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "command": " ".join(["bench/compare.py", *argv]),
        "cells": args.rows * args.cols, "rows": args.rows, "cols": args.cols, "runs": args.runs,
        "processors": os.cpu_count(), "load": round(os.getloadavg()[0], 1),
        "machine": f"{platform.system()} {platform.machine()}, {processor_name()}",
        "python": platform.python_version(), "quillmoor": quillmoor.__version__,
        "versions": {p: v for p in peers if (v := package_version(p)) is not None},
    }
    Path(path).write_text(json.dumps({"meta": meta, "rows": RECORDS}, indent=1) + "\n",
                          encoding="utf-8")


def bench_book(args):
    """read_book against openpyxl's load_workbook: a file made an editable workbook.

    openpyxl is the peer a user picks for a workbook to change and write
    again (values, formulas, layout, comments); it makes a Python object per
    cell, so the file has a tenth of the rows of the other groups' files."""
    import tempfile

    import openpyxl

    from quillmoor import xlsx

    rows = max(args.rows // 10, 1)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "bench-book.xlsx"
        write_bench_file(path, rows, args.cols)
        book = xlsx.read_book(path)
        ws = openpyxl.load_workbook(path).active
        assert (book.sheets[0].max_row, book.sheets[0].max_column) == (ws.max_row, ws.max_column)
        ours_t = median_time(lambda: xlsx.read_book(path), args.runs)
        peer_t = median_time(lambda: openpyxl.load_workbook(path), max(args.runs // 2, 1))
        ratio_row(f"20 {rows * args.cols:,}-cell file: read_book", "openpyxl load_workbook",
                  ours_t, peer_t, 1)


def main():
    global GROUP
    ap = argparse.ArgumentParser(description="quillmoor vs its peers, ratios in one process")
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--cols", type=int, default=10)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--memory-child", choices=["ours", "peer"], help=argparse.SUPPRESS)
    ap.add_argument("--frames-memory-child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--reading-memory-child", help=argparse.SUPPRESS)
    ap.add_argument("--only", choices=["workbook", "readable", "corpus", "scaling", "files", "json",
                                       "xlsx", "search", "frames", "threads", "reading", "cli", "book"],
                    action="append", help="run only these groups of rows (repeatable)")
    ap.add_argument("--json", metavar="PATH",
                    help="also write the rows as JSON to PATH (the documentation's charts)")
    args = ap.parse_args()
    if args.memory_child:
        memory_child(args.memory_child, args.rows, args.cols)
        return
    if args.frames_memory_child:
        peak_growth_child(args.rows, args.cols)
        return
    if args.reading_memory_child:
        reading_memory_child(args.reading_memory_child)
        return
    groups = {"workbook": bench_workbook, "readable": bench_readable, "corpus": bench_corpus,
              "scaling": bench_scaling, "files": bench_files, "json": bench_json,
              "xlsx": bench_xlsx, "search": bench_search, "frames": bench_frames,
              "threads": bench_threads, "reading": bench_reading, "cli": bench_cli,
              "book": bench_book}
    for name, bench in groups.items():
        if args.only is None or name in args.only:
            GROUP = name
            bench(args)
    n = args.rows * args.cols
    print(f"\n{n:,} cells ({args.rows:,} rows x {args.cols} columns), median of {args.runs} runs, "
          f"{os.cpu_count()} processors, quillmoor {quillmoor.__version__}\n")
    print_table()
    if args.json:
        write_json(args.json, args, sys.argv[1:])


if __name__ == "__main__":
    main()
