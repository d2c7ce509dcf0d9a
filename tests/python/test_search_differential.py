"""Every pattern search, on Sheet, ReadableSheet and the module functions,
against a plain reference: PCRE2 itself (the system library the extension
links, called through ctypes with the same options, "(?i)" in front) run on
the value text of every cell in order, with no prefilter, no snapshot and no
pool; the text searches likewise against a plain comparison of trimmed texts. Patterns come from a grammar of literals (ASCII and non-ASCII letters,
among them the caseless partners of k and s), classes, escapes, alternations,
anchors, quantifiers, groups, (?i)/(?-i), look-around and backreferences;
sheets are large enough for the parallel scans and the snapshot's literal,
alternative and anchored-end prefilters, with their hits spread out, packed
together or left to the last piece."""

import ctypes
import ctypes.util
import datetime

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import quillmoor
from quillmoor import readable
from test_readable_functions import WHITE_SPACE

PCRE2_UTF = 0x00080000
PCRE2_UCP = 0x00020000
PCRE2_JIT_COMPLETE = 0x1


def load_pcre2():
    name = ctypes.util.find_library("pcre2-8")
    if name is None:
        return None
    lib = ctypes.CDLL(name)
    lib.pcre2_compile_8.restype = ctypes.c_void_p
    lib.pcre2_compile_8.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32,
                                    ctypes.POINTER(ctypes.c_int),
                                    ctypes.POINTER(ctypes.c_size_t), ctypes.c_void_p]
    lib.pcre2_jit_compile_8.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    lib.pcre2_match_data_create_from_pattern_8.restype = ctypes.c_void_p
    lib.pcre2_match_data_create_from_pattern_8.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.pcre2_match_8.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                  ctypes.c_size_t, ctypes.c_uint32, ctypes.c_void_p,
                                  ctypes.c_void_p]
    lib.pcre2_match_data_free_8.argtypes = [ctypes.c_void_p]
    lib.pcre2_code_free_8.argtypes = [ctypes.c_void_p]
    return lib


PCRE2 = load_pcre2()
pytestmark = pytest.mark.skipif(PCRE2 is None, reason="the PCRE2 library (libpcre2-8) is not found")


def reference_matches(pattern, texts):
    """Whether "(?i)" + pattern matches each text, one PCRE2 call per text;
    None when the pattern does not compile. A run-time failure (a limit) is
    no match, as in the searches."""
    source = ("(?i)" + pattern).encode()
    error, offset = ctypes.c_int(), ctypes.c_size_t()
    code = PCRE2.pcre2_compile_8(source, len(source), PCRE2_UTF | PCRE2_UCP,
                                 ctypes.byref(error), ctypes.byref(offset), None)
    if not code:
        return None
    data = None
    try:
        PCRE2.pcre2_jit_compile_8(code, PCRE2_JIT_COMPLETE)
        data = PCRE2.pcre2_match_data_create_from_pattern_8(code, None)
        out = []
        for text in texts:
            subject = text.encode()
            out.append(PCRE2.pcre2_match_8(code, subject, len(subject), 0, 0, data, None) >= 0)
        return out
    finally:
        if data:
            PCRE2.pcre2_match_data_free_8(data)
        PCRE2.pcre2_code_free_8(code)


def test_the_reference_is_pcre2_with_the_searches_options():
    assert reference_matches("tot", ["Subtotal", "TOTAL", "to"]) == [True, True, False]
    assert reference_matches(r"^\w+$", ["été", "a b"]) == [True, False]  # UTF + UCP
    assert reference_matches("(?-i)k", ["K", "\u212a", "k"]) == [False, False, True]
    assert reference_matches("(", ["("]) is None


# ---- the pattern grammar ---------------------------------------------------------------------

# Letters chosen so that prefilters meet their hard cases: k and s (whose
# caseless partners are the Kelvin sign and the long s), non-ASCII letters
# with and without ASCII partners, Greek sigmas, dotted and dotless i.
LETTERS = "abeiknostxzAEIKNSTZ\u00e9\u00c9\u00df\u017f\u212a\u0131\u0130\u03c3\u03c2\u03a3\u00fc\u00dc"
DIGITS = "0123456789"
PUNCT = " -.:/_,"
ALPHABET = LETTERS + DIGITS + PUNCT

# Each strategy gives a pattern and a text that it is meant to match (it
# may not, past anchors or look-around), made with other cases and caseless
# partners of its letters: the texts a wrong literal or a wrong case rule in
# a prefilter would lose.

# Characters that caseless matching takes for one another.
PARTNERS = {"k": "kK\u212a", "s": "sS\u017f", "i": "iI\u0131\u0130", "\u03c3": "\u03c3\u03c2\u03a3",
            "\u00df": "\u00df\u1e9e"}


def partners(c):
    group = c + c.lower() + c.upper() + PARTNERS.get(c.lower(), "")
    return sorted({p for p in group if len(p) == 1})


def letter(c):
    return st.sampled_from(partners(c)).map(lambda p: (c, p))


literal_char = st.sampled_from(LETTERS + DIGITS + " -:,_").flatmap(letter)
escaped_char = st.sampled_from(list(r".-+*?()[]{}|^$\/")).map(lambda c: ("\\" + c, c))
named_class = st.sampled_from([
    (r"\d", "7"), (r"\w", "\u00e9"), (r"\w", "k"), (r"\s", " "), (r"\D", "x"), (r"\W", "-"),
    (r"\S", "\u017f"), (".", "K"), (r"\h", " "), ("[[:alpha:]]", "S"), ("[[:digit:]]", "0"),
    (r"\p{L}", "\u03c3"), (r"\p{Lu}", "\u00c9")])
class_items = st.lists(st.one_of(st.sampled_from(LETTERS + DIGITS + ".:").map(lambda c: (c, c)),
                                 st.sampled_from([("a-e", "c"), ("0-4", "3"), ("K-S", "n"),
                                                  (r"\d", "5"), (r"\s", " "), (r"\-", "-"),
                                                  (r"\]", "]")])),
                       min_size=1, max_size=4)


@st.composite
def bracket_class(draw):
    items = draw(class_items)
    body = "".join(i for i, _ in items)
    if draw(st.booleans()):
        return "[^" + body + "]", draw(st.sampled_from(ALPHABET))
    return "[" + body + "]", draw(st.sampled_from([t for _, t in items]))


char_class = st.one_of(named_class, bracket_class())
anchor = st.sampled_from(["^", "$", r"\b", r"\B", r"\A", r"\z", r"\Z"]).map(lambda a: (a, ""))
QUANTIFIERS = {"?": (0, 1), "*": (0, 2), "+": (1, 2), "{2}": (2, 2), "{0,2}": (0, 2),
               "{1,}": (1, 3), "??": (0, 1), "*?": (0, 2), "+?": (1, 2), "{1,3}?": (1, 3)}


@st.composite
def quantified(draw, inner):
    pattern, text = draw(inner)
    q = draw(st.sampled_from(sorted(QUANTIFIERS)))
    low, high = QUANTIFIERS[q]
    one_token = (len(pattern) == 1 and pattern not in "^$") or (
        len(pattern) == 2 and pattern[0] == "\\") or (
        pattern[:1] == "[" and pattern.count("]") == 1 and pattern.endswith("]"))
    return (pattern + q if one_token else f"(?:{pattern}){q}"), text * draw(st.integers(low, high))


@st.composite
def sequence(draw, inner):
    parts = draw(st.lists(inner, min_size=1, max_size=4))
    return "".join(p for p, _ in parts), "".join(t for _, t in parts)


@st.composite
def alternation(draw, inner):
    (a, ta), (b, tb) = draw(inner), draw(inner)
    return f"{a}|{b}", draw(st.sampled_from([ta, tb]))


def wrap(inner, before, after, text=lambda t: t):
    return inner.map(lambda pt: (before + pt[0] + after, text(pt[1])))


fixed_text = st.text(st.sampled_from(LETTERS + DIGITS + " "), min_size=1, max_size=3)


def compound(inner):
    return st.one_of(
        sequence(inner), alternation(inner), wrap(inner, "(", ")"), wrap(inner, "(?:", ")"),
        quantified(inner), wrap(inner, "(?i:", ")"), wrap(inner, "(?-i:", ")"),
        wrap(inner, "(?=", ")", lambda t: ""), wrap(inner, "(?!", ")", lambda t: ""),
        st.builds(lambda kind, t: (f"(?{kind}{t})", ""), st.sampled_from(["<=", "<!"]),
                  fixed_text),
        wrap(inner, "(", r")\g{-1}", lambda t: t + t),                   # backreference
    )


atom = st.one_of(
    literal_char, literal_char, literal_char, escaped_char, char_class, anchor,
    st.sampled_from(["(?i)", "(?-i)"]).map(lambda f: (f, "")),
    quantified(st.one_of(literal_char, char_class)),
    sequence(literal_char),  # literal runs
)
runs = sequence(atom)
# Plain runs and alternatives of them are weighted up: their literals are
# the ones the prefilters use.
patterns = st.one_of(sequence(literal_char), runs, runs, alternation(runs),
                     st.builds(lambda a, b: (f"^{a[0]}|{b[0]}$", a[1] or b[1]), runs, runs),
                     st.recursive(atom, compound, max_leaves=8))


# ---- the cells ---------------------------------------------------------------------------------

texts = st.text(st.sampled_from(ALPHABET), max_size=14)
values = st.one_of(
    texts, texts, texts,
    st.integers(-10**6, 10**6),
    st.floats(-1e6, 1e6, allow_nan=False),
    st.booleans(),
    st.datetimes(datetime.datetime(1990, 1, 1), datetime.datetime(2030, 12, 31)).map(
        lambda d: d.replace(microsecond=d.microsecond // 1000 * 1000)),
)


@st.composite
def grids(draw, samples):
    """(row, column, value) in reading order: a few distinct values (some
    made from the patterns' own characters) laid out over a small or a large
    sheet, spread evenly, only in the last rows, or rare among a background
    value."""
    framed = st.builds(lambda a, t, b: a + t + b, st.text(st.sampled_from(ALPHABET), max_size=3),
                       st.sampled_from(samples), st.text(st.sampled_from(ALPHABET), max_size=3))
    near = st.one_of(st.sampled_from(samples), framed)
    pool = [draw(st.one_of(values, near)), draw(near)] + draw(
        st.lists(st.one_of(values, near), max_size=8))
    n = draw(st.sampled_from([30, 2600, 4200]))
    layout = draw(st.sampled_from(["spread", "tail", "rare"]))
    width = draw(st.sampled_from([1, 3, 7]))
    cells = []
    for i in range(n):
        if layout == "spread":
            v = pool[(i * 7 + i // 5) % len(pool)]
        elif layout == "tail":
            v = pool[0] if i < n - 40 else pool[1 + i % (len(pool) - 1)]
        else:
            v = pool[1 + i % (len(pool) - 1)] if i % 997 == 13 else pool[0]
        cells.append((1 + i // width, 1 + i % width, v))
    return cells


def set_value(cell, v):
    if isinstance(v, bool):
        cell.set_value_bool(v)
    elif isinstance(v, int):
        cell.set_value_integer(v)
    elif isinstance(v, float):
        cell.set_value_number(v)
    elif isinstance(v, datetime.datetime):
        cell.set_value_datetime(v)
    else:
        cell.value = v


DATA_TYPES = {bool: "b", int: "n", float: "n", datetime.datetime: "d", str: "s"}


def foreign(cells):
    return [{"row": r, "column": c, "value": v, "formula": None, "data_type": DATA_TYPES[type(v)],
             "style_id": None} for r, c, v in cells]


# ---- the reference searches over cells in order ------------------------------------------------

def anchor_markers(before, after):
    """Indices of the anchor scan's markers."""
    markers, open_ = [], False
    for i, (b, a) in enumerate(zip(before, after)):
        if not open_ and b:
            markers.append(i)
            open_ = True
        elif open_ and a:
            markers.append(i)
            open_ = False
    return markers


def reference_results(coords, texts_, pattern, after, col_stop, row_stop, needle):
    """What each search returns, as coordinates; left out when a pattern
    does not compile (the searches must then raise)."""
    m = reference_matches(pattern, texts_)
    a = reference_matches(after, texts_)
    same = [rc for rc, t in zip(coords, texts_) if t.strip(WHITE_SPACE) == needle.strip(WHITE_SPACE)]
    out = {"find_cells_by_str": same, "find_cell_by_str": same[0] if same else None}
    if m is not None:
        hits = [coords[i] for i, hit in enumerate(m) if hit]
        out["find_cell_by_regex"] = hits[0] if hits else None
        out["find_cells_by_regex"] = hits
        out["find_cells_for_rows_by_regex"] = [rc for rc in hits if rc[1] <= col_stop]
        out["find_cells_for_cols_by_regex"] = [rc for rc in hits if rc[0] <= row_stop]
    if m is not None and a is not None:
        markers = anchor_markers(m, a)
        out["find_cells_multi_regex"] = [coords[i] for i in markers]
        if not markers:
            band = []
        else:
            low = coords[markers[0]][0]
            high = coords[markers[1]][0] if len(markers) > 1 else float("inf")
            band = [rc for rc in coords if low <= rc[0] <= high]
        out["find_cells_between_regex"] = band
    return out


def rc(found):
    if found is None:
        return None
    if isinstance(found, list):
        return [(c.row, c.column) for c in found]
    return (found.row, found.column)


def run_searches(search, pattern, after, col_stop, row_stop, needle):
    """Every pattern and text search through search(name, *args); a search
    whose pattern does not compile is left out."""
    calls = {
        "find_cell_by_str": (needle,),
        "find_cells_by_str": (needle,),
        "find_cell_by_regex": (pattern,),
        "find_cells_by_regex": (pattern,),
        "find_cells_for_rows_by_regex": (pattern, col_stop),
        "find_cells_for_cols_by_regex": (pattern, row_stop),
        "find_cells_multi_regex": (pattern, after),
        "find_cells_between_regex": (pattern, after),
    }
    out = {}
    for name, args in calls.items():
        try:
            out[name] = rc(search(name, *args))
        except RuntimeError:
            pass
    return out


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                                  HealthCheck.data_too_large])
@given(pattern=patterns, after=patterns, data=st.data(), col_stop=st.integers(0, 8),
       row_stop=st.integers(0, 800))
def test_every_search_equals_plain_pcre2_over_every_cell(pattern, after, data, col_stop,
                                                         row_stop):
    (pattern, sample), (after, after_sample) = pattern, after
    grid = data.draw(grids([sample, after_sample]), label="grid")
    book = quillmoor.Book()
    sheet = book.add_sheet("S")
    for r, c, v in grid:
        set_value(sheet.cell(r, c), v)
    cells = foreign(grid)
    adapted = readable.find_cells_range_rows(0, 2**32 - 1, cells)
    assert [(c.row, c.column) for c in adapted] == [(r, c) for r, c, _ in grid]
    own = sorted((c.row, c.column, c.value) for c in sheet.cells)
    # A text search for one of the texts, perhaps padded with white space.
    needle = data.draw(st.builds(lambda a, t, b: a + t + b, st.text(WHITE_SPACE, max_size=2),
                                 st.sampled_from([c.value for c in adapted[:50]]),
                                 st.text(WHITE_SPACE, max_size=2)), label="needle")
    # The sheet's value texts and the adapted cells' differ for some values
    # (a date-time's fraction): each surface is checked against its own.
    wants = {
        "sheet": reference_results([(r, c) for r, c, _ in own], [t for _, _, t in own],
                                   pattern, after, col_stop, row_stop, needle),
        "readable": reference_results([(c.row, c.column) for c in adapted],
                                      [c.value for c in adapted], pattern, after, col_stop,
                                      row_stop, needle),
    }
    hits = wants["readable"].get("find_cells_by_regex")
    event("pattern does not compile" if hits is None else
          "no hit" if not hits else "every cell a hit" if len(hits) == len(grid) else "some hits")
    finder = readable.Finder([{"name": "S", "sheet_state": "visible", "merge_cells": None,
                               "cells": cells}])
    readable_sheet = finder.sheets[0]
    surfaces = {
        "Sheet": ("sheet", lambda name, *args: getattr(sheet, name)(*args)),
        "ReadableSheet": ("readable", lambda name, *args: getattr(readable_sheet, name)(*args)),
        "module": ("readable", lambda name, *args: getattr(readable, name)(*args, cells)),
    }
    for surface, (texts_of, search) in surfaces.items():
        # Twice on the sheets: the second search reuses the snapshot.
        for _ in range(2 if surface != "module" else 1):
            got = run_searches(search, pattern, after, col_stop, row_stop, needle)
            assert got == wants[texts_of], (surface, pattern, after)
