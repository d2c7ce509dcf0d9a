"""Python threads sharing one workbook: writers, readers and exports at once
wait for each other's locks without deadlock, and every result is whole."""

import json
import re
import sys
import threading

import pytest

from quillmoor import _quillmoor as qm
from quillmoor import readable

ROWS = 20_000
ROUNDS = 30
# A deadlock shows as a thread still alive after this many seconds, not as a
# suite that hangs.
DEADLOCK_SECONDS = 300


def run_all(workers):
    """Starts every worker at once (a barrier), joins them, and re-raises the
    first failure of any."""
    start = threading.Barrier(len(workers))
    errors = []

    def wrap(fn):
        def run():
            start.wait()
            try:
                fn()
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)
        return run

    threads = [threading.Thread(target=wrap(fn)) for fn in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLOCK_SECONDS)
    assert not any(t.is_alive() for t in threads), "threads deadlocked"
    if errors:
        raise errors[0]


def test_writers_readers_and_exports_share_a_book():
    b = qm.Book()
    big = b.add_sheet("Big")
    for r in range(1, ROWS + 1):
        big.cell(r, 1, f"item {r}")
    src = b.add_sheet("Source")            # copied, and the copies' rows deleted
    for r in range(1, 501):
        src.cell(r, 1, f"source {r}")
    finder = readable.Finder([{"name": "F", "sheet_state": "visible", "merge_cells": [],
                               "cells": [{"row": r, "column": 1, "value": f"item {r}",
                                          "formula": None, "data_type": "s", "style_id": None}
                                         for r in range(1, 2001)]}])
    fsheet = finder.sheets[0]
    documents, searches = [], []

    def export():
        for _ in range(6):
            documents.append(b.to_json())

    def add_sheets():                      # the list lock, exclusive
        for i in range(1, ROUNDS + 1):
            s = b.add_sheet(f"Added {i}")
            for c in range(1, 4):
                s.cell(i, c, f"added {i}-{c}")
            s.add_comment(i, 1, f"note {i}", "writer")
            s.add_merge_cells(i, i, 1, 3)

    def edit_big():                        # the big sheet, exclusive, and its cells
        for i in range(1, ROUNDS + 1):
            big.cell(i, 2, str(i))
            big.cell(i, 1).value = f"edited {i}"
            big.set_height_row(i, 10.0 + i)

    def copy_and_delete():                 # the family lock, a copy's rows rebuilt
        for i in range(1, ROUNDS // 3 + 1):
            copy = b.copy_sheet(src)
            copy.delete_rows(1, 100)
            assert copy.get_value_cell(1, 1) == "source 101"
            assert src.get_value_cell(1, 1) == "source 1"

    def search():                          # the sheet shared, with the interpreter lock
        for _ in range(ROUNDS):
            hits = big.find_cells_by_regex(r"^item 1\d*$")
            searches.append([c.row for c in hits])
            assert len(fsheet.find_cells_by_regex(r"^item 1\d*$")) == 1111
            assert len(b.sheets) >= 1 and b.get_sheet_name("Big") is not None

    run_all([export, export, add_sheets, edit_big, copy_and_delete, search])

    # Every document is whole: it parses, each sheet's cells come in order,
    # sheets were only ever appended, and the edits of the big sheet landed
    # row after row.
    names = [s.name for s in b.sheets]
    for text in documents:
        doc = json.loads(text)
        got = [s["name"] for s in doc["sheets"]]
        assert got == names[:len(got)]
        for sd in doc["sheets"]:
            places = [(c["row"], c["column"]) for c in sd["cells"]]
            assert places == sorted(places) and len(set(places)) == len(places)
        values = {(c["row"], c["column"]): c["value"] for c in doc["sheets"][0]["cells"]}
        numbered = sorted(r for r, c in values if c == 2)
        assert numbered == list(range(1, len(numbered) + 1))
    # Every search found each matching row once, in order: all of them but
    # those edited before it ran (rows 1..ROUNDS lose their "item" text).
    matching = [r for r in range(1, ROWS + 1) if re.fullmatch(r"1\d*", str(r))]
    for rows in searches:
        assert rows == sorted(set(rows))
        assert [r for r in rows if r > ROUNDS] == [r for r in matching if r > ROUNDS]
        assert set(rows) <= set(matching)
    # The end state is exactly what the writers made.
    assert names[:2] == ["Big", "Source"] and sorted(
        n for n in names if n.startswith("Added")) == sorted(f"Added {i}" for i in range(1, ROUNDS + 1))
    assert len(names) == 2 + ROUNDS + ROUNDS // 3
    assert [c.value for c in src.cells] == [f"source {r}" for r in range(1, 501)]
    for i in range(1, ROUNDS + 1):
        s = b.get_sheet_name(f"Added {i}")
        assert [(c.row, c.column, c.value) for c in s.cells] == [
            (i, c, f"added {i}-{c}") for c in range(1, 4)]
        assert [(x.row, x.text) for x in s.comments] == [(i, f"note {i}")]
        assert s.merge_cells == [(i, i, 1, 3)]
        assert big.get_value_cell(i, 1) == f"edited {i}"
        assert big.get_value_cell(i, 2) == str(i)
        assert big.get_height_by_row(i) == 10.0 + i
    assert big.get_value_cell(ROUNDS + 1, 1) == f"item {ROUNDS + 1}"
    assert len(big.cells) == ROWS + ROUNDS


# Calls that wait for a lock an export holds: the sheet list (exclusive), the
# exported sheet (exclusive), and its family and sheet (exclusive).
WAITING_CALLS = [
    ("add_sheet", lambda b, s, i: b.add_sheet(f"While {i}")),
    ("Sheet.cell", lambda b, s, i: s.cell(ROWS + i, 2, "while")),
    ("delete_rows", lambda b, s, i: s.delete_rows(ROWS + 10_000, 1)),
]


@pytest.mark.parametrize("name,call", WAITING_CALLS, ids=[n for n, _ in WAITING_CALLS])
def test_a_call_waiting_for_a_lock_lets_other_threads_run(name, call):
    # Threads switch only when one lets go of the interpreter lock itself (the
    # switch interval is made huge), so a watcher thread woken just before the
    # call can run during it only if the waiting call lets go.
    b = qm.Book()
    s = b.add_sheet("Exported")
    for r in range(1, ROWS * 5 + 1):
        s.cell(r, 1, f"item {r}")
    stop = threading.Event()

    def export():
        while not stop.is_set():
            b.to_json()

    exporter = threading.Thread(target=export)
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        exporter.start()
        ran_during_call = False
        for i in range(1, 200):
            calling = threading.Event()
            in_call = [False]
            seen = []
            watcher = threading.Thread(target=lambda: (calling.wait(), seen.append(in_call[0])))
            watcher.start()
            in_call[0] = True
            calling.set()
            call(b, s, i)
            in_call[0] = False
            watcher.join()
            if seen[0]:
                ran_during_call = True
                break
    finally:
        stop.set()
        exporter.join()
        sys.setswitchinterval(old_interval)
    assert ran_during_call
