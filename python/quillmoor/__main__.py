"""``python -m quillmoor``: the command line (see ``quillmoor.cli``)."""

import sys

from quillmoor.cli import main

if __name__ == "__main__":
    sys.exit(main())
