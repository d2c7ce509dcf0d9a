"""Coverage-guided fuzzing of quillmoor.xlsx.write over document texts (atheris).

    python fuzz/xlsx_writer.py -runs=3000 [CORPUS_FOLDER]    (make fuzz-writer)

Each input is handed to the writer as the document text; the only failure
allowed is ValueError. A crash, a hang or any other exception stops the run
with a non-zero status. The run also starts from two small workbooks'
documents, written to a temporary folder.
"""
import datetime
import os
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    import quillmoor
    from quillmoor import xlsx

WORK = tempfile.mkdtemp(prefix="qm-fuzz-")
TARGET = os.path.join(WORK, "out.xlsx")


def seed_folder() -> str:
    """Two documents that reach most of the writer: values of every kind, a
    formula, a merge, dimensions, a comment, hidden and very hidden sheets."""
    seeds = os.path.join(WORK, "seeds")
    os.mkdir(seeds)
    small = quillmoor.Book()
    s = small.add_sheet("s")
    s.cell(1, 1, "a")
    s.cell(2, 2, "2.5").formula = "=1+1.5"
    s.cell(3, 1).set_value_datetime(datetime.datetime(2024, 3, 5, 7, 8, 9, 500000))
    s.add_merge_cells(4, 5, 1, 2)
    s.set_height_row(2, 30.0)
    s.set_width_column(2, 9.0)
    s.add_comment(1, 1, "c", "a")
    features = quillmoor.Book()
    t = features.add_sheet("Data / 1", "hidden")
    for r, value in enumerate(["text", "-12", "0.125", "TRUE", "2024-01-31 23:59:59", ""], 1):
        t.cell(r, r, value)
    t.cell(7, 1).set_value_number(float("nan"))
    t.set_hidden_row(3, True)
    t.set_hidden_column(2, True)
    features.add_sheet("x" * 40, "veryHidden").cell(50, 3, "far")
    features.add_sheet("visible").add_merge_cells(2, 1, 3, 1)
    for name, book in (("small.json", small), ("features.json", features)):
        with open(os.path.join(seeds, name), "w", encoding="utf-8") as f:
            f.write(book.to_json())
    return seeds


def one_input(data: bytes) -> None:
    try:
        xlsx.write(data, TARGET)
    except ValueError:
        return


if __name__ == "__main__":
    # The seeds come last: libFuzzer keeps what it finds in the first folder.
    atheris.Setup(sys.argv + [seed_folder()], one_input)
    atheris.Fuzz()
