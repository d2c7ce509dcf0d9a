"""Every kind of entry point under Python allocation failures: CPython's own
_testcapi.set_nomemory fails one allocation of the interpreter's allocators,
the first, the second, ... until the call goes through. Each run ends with
the normal result or MemoryError, never a crash; afterwards the objects read
as they did before the call or as a successful call leaves them."""
import ctypes
import gc
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import quillmoor
from quillmoor import readable

_testcapi = pytest.importorskip("_testcapi")

LONG = "a text long enough to live on the heap"


def dict_cells():
    return [{"row": r, "column": c, "value": f"item {r}-{c}", "formula": None, "data_type": "s",
             "style_id": None} for r in (1, 2) for c in (1, 2)]


def dict_sheet(name="S"):
    return {"name": name, "sheet_state": "visible", "merge_cells": [[1, 1, 1, 2]],
            "cells": dict_cells()}


def workbook():
    book = quillmoor.Book()
    sheet = book.add_sheet("Data")
    for r in (1, 2, 3):
        sheet.cell(r, 1, f"item {r}")
        sheet.cell(r, 2, str(r * 1.5))
    sheet.add_merge_cells(1, 1, 1, 2)
    sheet.add_comment(1, 1, "note", "me")
    sheet.set_height_row(2, 30.0)
    return book


def sheet_of(book):
    return book.get_sheet_index(0)


def cells_of(found):
    return [(c.row, c.column, c.value) for c in found]


# (name, call on a fresh workbook: returns plain data to compare)
CALLS = [
    # constructors and module functions
    ("Book", lambda b: repr(quillmoor.Book())),
    ("Service", lambda b: repr(quillmoor.Service({"db": 1}))),
    ("column_number_to_letter", lambda b: quillmoor.column_number_to_letter(703)),
    ("get_letter_coordinate", lambda b: quillmoor.get_letter_coordinate(7, 28)),
    # methods that change the workbook
    ("add_sheet", lambda b: b.add_sheet("New").name),
    ("cell_new", lambda b: sheet_of(b).cell(9, 9, LONG).value),
    ("cell_existing", lambda b: sheet_of(b).cell(1, 1, LONG).letter),
    ("copy_sheet", lambda b: b.copy_sheet(sheet_of(b)).name),
    ("delete_rows", lambda b: sheet_of(b).delete_rows(1, 1)),
    ("add_comment", lambda b: sheet_of(b).add_comment(3, 3, LONG, "someone")),
    ("set_height_row", lambda b: [sheet_of(b).set_height_row(r, 12.5) for r in range(40, 48)]),
    # getters, setters, reprs
    ("cells", lambda b: cells_of(sheet_of(b).cells)),
    ("merge_cells", lambda b: sheet_of(b).merge_cells),
    ("comments", lambda b: [(c.text, c.author) for c in sheet_of(b).comments]),
    ("value_setter", lambda b: setattr(sheet_of(b).cell(1, 1), "value", LONG)),
    ("repr", lambda b: (repr(b), repr(sheet_of(b)))),
    # searches and the document
    ("find_cells_by_regex", lambda b: cells_of(sheet_of(b).find_cells_by_regex(r"^item \d$"))),
    ("get_value_cell", lambda b: sheet_of(b).get_value_cell(2, 2)),
    ("to_json", lambda b: b.to_json()),
    ("to_dict", lambda b: b.to_dict()),
    # the readable side: adaptation of dicts, Finder, sequences
    ("readable_find", lambda b: cells_of(readable.find_cells_by_regex("item", dict_cells()))),
    ("readable_values", lambda b: readable.find_values_by_col_rows(2, [2, 1], dict_cells())),
    ("Finder", lambda b: [s.name for s in readable.Finder([dict_sheet("a"), dict_sheet("b")]).sheets]),
    ("create_finder", lambda b: cells_of(readable.create_finder([dict_sheet()])
                                         .find_sheet_by_name("S").cells)),
    ("get_sheets_without_names",
     lambda b: [s.name for s in readable.Finder([dict_sheet("a"), dict_sheet("b")])
                .get_sheets_without_names(("a",))]),
]


# Calls of several steps, which a failure may stop half-way.
SEVERAL_STEPS = {"set_height_row"}
# Calls that allocate nothing in C++ (their failures are Python's alone).
NO_CXX_ALLOCATION = {"column_number_to_letter", "get_letter_coordinate", "get_value_cell"}


def assert_whole(name, book, before, after):
    """The workbook reads as before or as after the call (a call of several
    steps may stop in between), and its searches still work."""
    if name in SEVERAL_STEPS:
        assert book.to_json().startswith('{"sheets":'), name
    else:
        assert book.to_json() in (before, after), name
    assert len(sheet_of(book).find_cells_by_regex("item")) >= 2, name


def run_failing(call, book, start):
    """call(book) with the start-th allocation from now failing."""
    _testcapi.set_nomemory(start, start + 1)
    try:
        return call(book)
    except MemoryError:
        return MemoryError
    finally:
        _testcapi.remove_mem_hooks()


@pytest.mark.parametrize("name, call", CALLS, ids=[n for n, _ in CALLS])
def test_allocation_failures_end_in_memory_error_or_the_result(name, call):
    if name == "to_dict" and sys.version_info[:3] == (3, 13, 0):
        pytest.skip("CPython 3.13.0's json.loads, which to_dict calls, itself crashes under "
                    "injected allocation failures (json alone shows it)")
    before = workbook().to_json()
    reference = workbook()
    result = call(reference)
    after = reference.to_json()

    failures = 0
    in_a_row = 0  # runs since the last MemoryError
    start = 0
    while in_a_row < 20:
        assert start < 5000, "the call never stopped failing"
        book = workbook()
        got = run_failing(call, book, start)
        if got is MemoryError:
            failures += 1
            in_a_row = 0
        else:
            assert got == result
            in_a_row += 1
        assert_whole(name, book, before, after)
        start += 1
    assert failures > 0, "no allocation failed: the test tests nothing"
    print(f"{failures} failures, {start} runs")


# ---- C++ allocation failures -----------------------------------------------------------

HERE = pathlib.Path(__file__).resolve().parent


def type_refs():
    """References to the extension's types: every live instance holds one, so
    an object stranded on a failure path shows here."""
    types = [quillmoor.Book, quillmoor.Service, quillmoor.Sheet, quillmoor.Cell,
             quillmoor.Comment, readable.Finder, readable.ReadableSheet, readable.ReadableCell]
    return [sys.getrefcount(t) for t in types]


def run_cxx_table():
    """Runs in an interpreter with native/failing_new.cc preloaded: every call
    of CALLS once for each N, with the extension's C++ allocations failing
    from the N-th on, until the call goes through."""
    lib = ctypes.CDLL(None)
    fail_new, failed_news = lib.qm_fail_new, lib.qm_failed_news
    fail_new.argtypes = [ctypes.c_long]
    failed_news.restype = ctypes.c_long
    for name, call in CALLS:
        before = workbook().to_json()
        reference = workbook()
        result = call(reference)
        after = reference.to_json()
        del reference
        gc.collect()
        refs = type_refs()
        for n in range(10000):
            book = workbook()
            fail_new(n)
            try:
                got = call(book)
            except MemoryError:
                got = MemoryError
            finally:
                hit = failed_news()
                fail_new(-1)
            if hit:
                assert got is MemoryError, f"{name}: failure {n} gave {got!r}"
            else:
                assert got == result, name
            assert_whole(name, book, before, after)
            del book, got
            gc.collect()
            assert type_refs() == refs, f"{name}: an object was lost at failure {n}"
            if not hit:
                break
        assert n > 0 or name in NO_CXX_ALLOCATION, f"{name}: no C++ allocation failed"



@pytest.fixture(scope="module")
def failing_new(tmp_path_factory):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler to build the failing operator new")
    lib = tmp_path_factory.mktemp("native") / "failing_new.so"
    subprocess.run([cxx, "-O1", "-shared", "-fPIC", "-o", str(lib),
                    str(HERE / "native" / "failing_new.cc")], check=True)
    return lib


def test_cxx_allocation_failures_end_in_memory_error_or_the_result(failing_new):
    script = ("import sys; sys.path.insert(0, %r); import test_nomemory; "
              "test_nomemory.run_cxx_table()" % str(HERE))
    env = dict(os.environ, LD_PRELOAD=str(failing_new))
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]


# ---- the process out of memory ---------------------------------------------------------

FILL_UNTIL_OUT_OF_MEMORY = r"""
import resource, sys
import quillmoor

# Short values live inline in the record: the allocations that fail are the
# table's growth, the record itself and the Python objects.
TEXT = "r"
book = quillmoor.Book()
sheet = book.add_sheet("S")
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + 192 * 2**20, hard))
tried, done, errors = 0, [], 0
while errors < 200:
    tried += 1
    try:
        sheet.cell(tried, 1, TEXT + str(tried))
        done.append(tried)
    except MemoryError:
        errors += 1
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
# Every call that went through left its cell; a call that failed left nothing
# or (when only its Cell object could not be made) its whole cell.
rows = {c.row: c.value for c in sheet.cells}
assert set(done) <= set(rows) <= set(range(1, tried + 1)), "cells lost or invented"
assert all(v == TEXT + str(r) for r, v in rows.items()), "a cell holds a wrong value"
assert sheet.max_row == max(rows)
assert len(sheet.find_cells_by_regex("^r1$")) == 1
assert book.to_json().count('"row":') == len(rows)
print("filled", len(rows), "cells;", errors, "MemoryErrors")
"""


def test_filling_a_sheet_until_memory_runs_out_ends_in_memory_error():
    """Under a lowered address-space limit every allocation may fail in turn:
    the cell table's growth, the record, the Python objects."""
    proc = subprocess.run([sys.executable, "-c", FILL_UNTIL_OUT_OF_MEMORY], capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "MemoryErrors" in proc.stdout


# ---- texts too long for a cell -----------------------------------------------------------

def available_memory():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


TEXT_OVER_4_GIB = r"""
import quillmoor
from quillmoor import readable

size = 2**32 + 1
message = (f"a text of {size} bytes is too long for a cell value (at most 4294967295 bytes)")
text = "x" * size  # one copy: the text is read in place


def refused(call):
    try:
        call()
    except ValueError as e:
        assert str(e) == message, str(e)
    else:
        raise AssertionError("no ValueError")


sheet = quillmoor.Book().add_sheet("S")
refused(lambda: sheet.cell(1, 1, text))
cell = sheet.cell(1, 1, "kept")
refused(lambda: setattr(cell, "value", text))
assert sheet.get_value_cell(1, 1) == "kept"
refused(lambda: readable.find_cells_by_str("x", [{"row": 1, "column": 1, "value": text,
                                                  "formula": None, "data_type": "s",
                                                  "style_id": None}]))
print("refused")
"""


def test_a_text_over_4_gib_is_refused_not_cut():
    """A text of 2**32 + 1 bytes, in a process of its own: a process's peak
    resident size passes on to the processes it starts later (and some
    tools, libFuzzer among them, read it as their own)."""
    if available_memory() < 2**32 + 3 * 2**30:
        pytest.skip("needs 7 GiB of free memory for one 4 GiB text")
    proc = subprocess.run([sys.executable, "-c", TEXT_OVER_4_GIB], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "refused"
