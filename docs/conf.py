"""Sphinx configuration of the quillmoor documentation (make docs)."""

import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE / "_ext"))
# Imports of quillmoor resolve to these sources, never to an installed copy.
sys.path.insert(0, str(ROOT / "python"))

project = "quillmoor"
author = "the quillmoor developers"
copyright = "quillmoor developers"
# The version is written once, in meson.build's project().
release = re.search(r"version:\s*'([^']+)'", (ROOT / "meson.build").read_text()).group(1)
version = release

extensions = ["myst_parser", "autoapi.extension", "benchcharts"]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build", "_generated", "Thumbs.db", ".DS_Store"]
myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 3

# The API reference is generated from the package's sources and type stubs
# (the .pyi files win over the native modules they describe), so a new module
# appears in it without any change here.
autoapi_type = "python"
autoapi_dirs = [str(ROOT / "python")]
autoapi_file_patterns = ["*.pyi", "*.py"]
autoapi_root = "api"
autoapi_add_toctree_entry = False
autoapi_keep_files = False
autoapi_member_order = "bysource"
autoapi_options = ["members", "undoc-members", "show-inheritance", "show-module-summary",
                   "imported-members"]
# A class's text: its docstring, then its constructor's.
autoapi_python_class_content = "both"
autoapi_ignore = ["*/__main__.py", "*/cli.py"]
# _quillmoor.pyi lists `readable` in its __all__ as the native module does; the
# module itself is documented on its own page (readable.pyi).
suppress_warnings = ["autoapi.python_import_resolution"]

# Every cross-reference to quillmoor must resolve, so a renamed call breaks
# the build; other libraries' types (the standard library's, pyarrow's ...)
# are named in signatures but not documented here (the build is offline: no
# intersphinx).
nitpicky = True
nitpick_ignore_regex = [(r"py:.*", r"(?!quillmoor\b).*\..+")]
# frames.py imports Sheet from the native module, whose classes are documented
# under the package's own names (quillmoor.Sheet).
nitpick_ignore = [("py:class", "quillmoor._quillmoor.Sheet")]

html_theme = "alabaster"
html_static_path = ["_static"]
html_title = f"quillmoor {release}"
html_theme_options = {
    "description": "Fast in-memory spreadsheet workbooks, exact JSON export and parallel cell search",
    "fixed_sidebar": True,
}

# The benchmark results the performance page draws (make bench writes them).
benchcharts_results = str(ROOT / "bench" / "results.json")


_version_shown = []


def _skip_member(app, what, name, obj, skip, options):
    # Service's members are named with a leading underscore (its subclasses'
    # reports use them), yet they are its public API: show them.
    if name.startswith("quillmoor.Service._") and not name.endswith("__"):
        return False
    # __version__ is public; the package imports it twice (by name and with
    # the star import), so it is shown once.
    if name == "quillmoor.__version__":
        if _version_shown and _version_shown[0] is not obj:
            return True
        _version_shown[:] = [obj]
        return False
    # The package's `readable` attribute is the submodule, which has its own page.
    if name == "quillmoor.readable" and what in ("data", "attribute"):
        return True
    return None


def _constructor_from_new():
    # The native classes are made by __new__ (they have no __init__), so their
    # signature, Service(conn_db) or Finder(sheets), is read from __new__.
    from autoapi import _objects

    plain = _objects.PythonClass.args

    def args(self):
        found = plain.fget(self)
        if not found and self.constructor is None:
            new = next((c for c in self.children if c.short_name == "__new__"), None)
            if new is not None:
                found = _objects._format_args(new.obj["args"], ignore_self="cls")
        return found

    _objects.PythonClass.args = property(args)


def setup(app):
    _constructor_from_new()
    app.connect("autoapi-skip-member", _skip_member)
