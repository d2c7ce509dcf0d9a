"""to_json of two builds of the extension, loaded into one process and called in turn.

For judging a change to the JSON writer: the same workloads as rows 11 of
compare.py, built once per build, then each build's to_json called
alternately; medians of wall and CPU time (both threads summed, which a
loaded machine distorts less), and the old build's time over the new one's.

    .venv/bin/python bench/json_versions.py OLD/_quillmoor.so NEW/_quillmoor.so
    .venv/bin/python bench/json_versions.py OLD.so NEW.so --work long --runs 11

Keep a copy of the installed extension (.venv/lib/python3*/site-packages/
quillmoor/_quillmoor*.so) before rebuilding, to have an OLD one.
"""

import argparse
import gc
import importlib.machinery
import importlib.util
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from compare import json_sheet, long_text  # noqa: E402  (bench/compare.py)

WORKS = ("one", "twenty", "long")


def load(path):
    """The extension module in the file at path, as a module object of its own."""
    loader = importlib.machinery.ExtensionFileLoader("_quillmoor", str(path))
    spec = importlib.util.spec_from_file_location("_quillmoor", str(path), loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def build(qm, work, rows, cols):
    book = qm.Book()
    if work == "one":
        json_sheet(book, "Data", rows, cols, lambda r, c: f"item {r}-{c}")
    elif work == "twenty":
        for i in range(20):
            json_sheet(book, f"S{i + 1}", max(1, rows // 20), cols, lambda r, c: f"item {r}-{c}")
    else:
        json_sheet(book, "Texts", rows, cols, long_text)
    return book


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("old", type=Path)
    ap.add_argument("new", type=Path)
    ap.add_argument("--work", choices=WORKS, action="append")
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--cols", type=int, default=10)
    ap.add_argument("--runs", type=int, default=9)
    args = ap.parse_args()
    builds = [load(args.old), load(args.new)]
    for work in args.work or WORKS:
        books = [build(qm, work, args.rows, args.cols) for qm in builds]
        assert books[0].to_json() == books[1].to_json(), f"{work}: the builds write other text"
        wall, cpu = ([], []), ([], [])
        for _ in range(args.runs):
            for k, book in enumerate(books):
                gc.collect()
                w, c = time.perf_counter(), time.process_time()
                book.to_json()
                wall[k].append(time.perf_counter() - w)
                cpu[k].append(time.process_time() - c)
        (ow, nw), (oc, nc) = map(statistics.median, wall), map(statistics.median, cpu)
        print(f"{work:6}  old {ow * 1e3:6.0f} ms (cpu {oc * 1e3:4.0f})  "
              f"new {nw * 1e3:6.0f} ms (cpu {nc * 1e3:4.0f})  old/new {ow / nw:.2f}x "
              f"(cpu {oc / nc:.2f}x)")
        del books


if __name__ == "__main__":
    main()
