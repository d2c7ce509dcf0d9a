import os
from collections.abc import Callable

def write(document: str | bytes, path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
          sheet_names: Callable[[list[str]], list[str]], /) -> None: ...
