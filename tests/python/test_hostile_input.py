"""Python code that fights the adapter and the argument conversions: dict keys
whose __eq__ rewrites the dict while a field is looked up, sequences that lie
about their length, raise from __getitem__ or change while they are read.
Every such call ends with the result plain Python lookups give, or with an
ordinary exception; never a crash, never memory read after it was freed."""
import sys

import pytest

from quillmoor import readable

FIELDS = ("row", "column", "value", "formula", "data_type", "style_id")


def runtime_str(text):
    """An equal str that is not the interned constant (built at run time)."""
    s = "".join(list(text))
    assert s == text and s is not text
    return s


class Colliding:
    """A key whose hash equals a field name's, so that a dict lookup of that
    name compares it with ==; its __eq__ (once) applies `action` to the dict,
    then overwrites the memory just freed with same-sized junk."""

    def __init__(self, name, action):
        self.name = name
        self.action = action
        self.dict = None
        self.fired = False
        self.junk = []

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not self.fired and self.dict is not None:
            self.fired = True
            self.action(self.dict)
            # Freed str blocks go to the front of their size class: these
            # take them, so a reader of a freed field would see '#'s.
            self.junk = ["#" * 24 + str(i) for i in range(64)]
        return False


def replace(field):
    def act(d):
        d[field] = "replaced " + field * 3
    return act


def delete(field):
    def act(d):
        del d[field]
    return act


def insert(field):
    def act(d):
        d[field] = "inserted " + field * 3
    return act


def hostile_cell(target, make_action, present):
    """A cell dict whose "row" key is a run-time str (so the adapter's walk
    misses it and looks it up) behind a colliding key that changes `target`
    during that lookup. Every value is a fresh object that only the dict
    holds."""
    d = {}
    key = Colliding("row", make_action(target))
    d[key] = "collider"  # first in the probe sequence of hash("row")
    d[runtime_str("row")] = 3
    fields = {"column": runtime_str("12"), "value": runtime_str("some value text"),
              "formula": runtime_str("=A1+B2 formula"), "data_type": runtime_str("str"),
              "style_id": runtime_str("style-xyz")}
    for name, value in fields.items():
        if present or name != target:
            d[name] = value
    key.dict = d
    return d


def read_like_python(d):
    """The fields as plain item lookups in the adapter's order read them."""
    return [d[name] for name in FIELDS]


def cell_fields(cell):
    return [cell.row, cell.column, cell.value, cell.formula, cell.data_type, cell.style]


def adapt_or_error(d):
    try:
        (cell,) = readable.find_cells_range_rows(0, 2**32 - 1, [d])
    except KeyError as e:
        return ("KeyError", e.args)
    return cell_fields(cell)


def expected_from_python(d):
    try:
        row, column, value, formula, data_type, style_id = read_like_python(d)
    except KeyError as e:
        return ("KeyError", e.args)
    # Through a cell adapted from a clean dict with those fields: the
    # adapter's text rules, but no collider.
    clean = {"row": row, "column": column, "value": value, "formula": formula,
             "data_type": data_type, "style_id": style_id}
    (cell,) = readable.find_cells_range_rows(0, 2**32 - 1, [clean])
    return cell_fields(cell)


@pytest.mark.parametrize("target", FIELDS[1:])
@pytest.mark.parametrize("make_action, present", [(replace, True), (delete, True), (insert, False)],
                         ids=["replace", "delete", "insert"])
def test_a_colliding_key_that_rewrites_a_field_during_a_lookup(target, make_action, present):
    expected = expected_from_python(hostile_cell(target, make_action, present))
    d = hostile_cell(target, make_action, present)
    got = adapt_or_error(d)
    assert next(k for k in d if isinstance(k, Colliding)).fired
    assert got == expected
    if make_action is not delete and target != "column":
        assert got[FIELDS.index(target)].endswith(target * 3)


def test_a_colliding_key_in_a_sheet_dict_and_in_its_cells():
    """The sheet adapter reads its fields the same way: a collider behind the
    run-time "name" key replaces "cells" while "name" is looked up."""
    def act(d):
        d["cells"] = [{"row": 5, "column": 1, "value": runtime_str("late cell"), "formula": None,
                       "data_type": "s", "style_id": None}]
    d = {}
    key = Colliding("name", act)
    d[key] = 0
    d[runtime_str("name")] = runtime_str("Sheet name")
    d.update(sheet_state="visible", merge_cells=None,
             cells=[{"row": 1, "column": 1, "value": runtime_str("early cell"), "formula": None,
                     "data_type": "s", "style_id": None}])
    key.dict = d
    (sheet,) = readable.Finder([d]).sheets
    assert key.fired
    assert sheet.name == "Sheet name"
    assert [(c.row, c.value) for c in sheet.cells] == [(5, "late cell")]


# ---- sequences ----------------------------------------------------------------------

class LyingList(list):
    """A list whose __len__ reports a size it does not have."""
    claimed = 0

    def __len__(self):
        return self.claimed


def lying(items, claimed):
    seq = LyingList(items)
    seq.claimed = claimed
    return seq


CELLS = [{"row": r, "column": c, "value": f"{r}-{c}", "formula": None, "data_type": "s",
          "style_id": None} for r in (1, 2, 3) for c in (1, 2, 3)]


def finder():
    return readable.Finder([{"name": n, "sheet_state": "visible", "merge_cells": None, "cells": []}
                            for n in ("a", "b", "c")])


def readable_sheet():
    return readable.Finder([{"name": "s", "sheet_state": "visible", "merge_cells": None,
                             "cells": CELLS}]).sheets[0]


# (call taking a sequence, the sequence's items, the result for a plain list)
SEQUENCE_CALLS = [
    pytest.param(lambda seq: readable.find_values_by_col_rows(2, seq, CELLS), [3, 1],
                 ["1-2", "3-2"], id="rows"),
    pytest.param(lambda seq: readable.find_values_by_row_cols(1, seq, CELLS), [3, 2],
                 ["1-2", "1-3"], id="cols"),
    pytest.param(lambda seq: readable_sheet().find_values_by_col_rows(1, seq), [2],
                 ["2-1"], id="sheet_rows"),
    pytest.param(lambda seq: sorted(readable_sheet().find_values_by_row_cols(3, seq)), [1, 3],
                 ["3-1", "3-3"], id="sheet_cols"),
    pytest.param(lambda seq: [s.name for s in finder().get_sheets_without_names(seq)], ["b"],
                 ["a", "c"], id="name_list"),
    pytest.param(lambda seq: [s.name for s in finder().get_sheets_with_names(seq)], ["c", "a"],
                 ["a", "c"], id="name_list_with"),
]


@pytest.mark.parametrize("claimed", [sys.maxsize, 2**31 - 1, 10**9, 0, -1],
                         ids=["maxsize", "int32max", "billion", "zero", "negative"])
@pytest.mark.parametrize("call, items, result", SEQUENCE_CALLS)
def test_a_lying_length_is_only_a_hint(call, items, result, claimed):
    assert call(list(items)) == result
    seq = lying(items, claimed)
    if claimed < 0:
        # len() itself refuses a negative length: the call may report that
        # as ValueError, or read the real items.
        try:
            assert call(seq) == result
        except ValueError:
            pass
        return
    assert call(seq) == result


class HintOnly:
    """A sequence (by __getitem__) with a huge __length_hint__ and no __len__."""
    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __length_hint__(self):
        return sys.maxsize


class RaisingGetitem:
    """A sequence whose second item raises."""
    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        if i == 1:
            raise LookupError("item 1 is cursed")
        return self.items[0]

    def __len__(self):
        return 3


@pytest.mark.parametrize("call, items, result", SEQUENCE_CALLS)
def test_a_huge_length_hint_and_a_raising_getitem(call, items, result):
    assert call(HintOnly(items)) == result
    with pytest.raises(LookupError, match="^item 1 is cursed$"):
        call(RaisingGetitem(items))


class GrowingList(list):
    """A list that appends to itself while it is iterated."""
    def __iter__(self):
        for i, x in enumerate(list.__iter__(self)):
            if i == 0:
                self.append(self[0])
            yield x


def test_a_sequence_that_changes_while_it_is_read():
    assert readable.find_values_by_col_rows(1, GrowingList([2, 3]), CELLS) == ["2-1", "3-1"]
    # The cell list changed by a cell's own field read: the adapter holds each
    # element it reads and sees the list's current size at every step.
    cells = list(CELLS)

    class Shrinking:
        row, column, formula, data_type, style_id = 9, 9, None, "s", None

        @property
        def value(self):
            cells.clear()
            return "gone"

    cells.insert(1, Shrinking())
    found = readable.find_cells_range_rows(0, 100, cells)
    assert [(c.row, c.column) for c in found] == [(1, 1), (9, 9)]

