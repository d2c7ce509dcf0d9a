import os
from collections.abc import Callable

from quillmoor._quillmoor import Book, Service

def write(document: Book | Service | str | bytes, path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
          sheet_names: Callable[[list[str]], list[str]], /) -> None: ...
