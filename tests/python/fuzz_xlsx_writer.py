"""Coverage-guided fuzzing of quillmoor.xlsx.write over document texts (atheris).

    python tests/python/fuzz_xlsx_writer.py -runs=3000 SEED_FOLDER

Each input is handed to the writer as the document text; the only failure
allowed is ValueError. A crash, a hang or any other exception stops the run
with a non-zero status (test_xlsx_writer.py runs a bounded number of inputs).
"""
import os
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    from quillmoor import xlsx

TARGET = os.path.join(tempfile.mkdtemp(prefix="qm-fuzz-"), "out.xlsx")


def one_input(data: bytes) -> None:
    try:
        xlsx.write(data, TARGET)
    except ValueError:
        return


if __name__ == "__main__":
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()
