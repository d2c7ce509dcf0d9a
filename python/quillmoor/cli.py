"""The ``quillmoor`` command line: search spreadsheet files, export a JSON document.

    quillmoor search '^total$' reports/ q3.xlsx --sheet '^Sum' --json
    quillmoor export report.json report.xlsx

``python -m quillmoor`` runs the same command. Exit status: 0 on success
(``search``: at least one hit), 1 when ``search`` finds nothing, 2 for an
error. Every error is one line on stderr: a pattern that does not compile,
a missing optional dependency, a document that cannot be read or written,
and for ``search`` each file that could not be searched (the other files are
still searched, and the status is 2). Library warnings are shown only with
``--verbose``. When the reader of the output goes away (``| head -n 1``),
the command stops quietly with the status of what it had done so far; an
interrupt (Ctrl-C) stops it and its search processes quietly with status
130. Text the output's encoding cannot hold is written as backslash escapes
(``\\xe9``, ``\\u20ac``); JSON lines then escape every non-ASCII character
the JSON way, so they stay valid JSON.
"""

from __future__ import annotations

import argparse
import codecs
import functools
import itertools
import os
import re
import sys
import warnings
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, NamedTuple, TextIO

import quillmoor
from quillmoor import xlsx

if TYPE_CHECKING:
    from quillmoor._processes import Processes

EXIT_HITS = 0
EXIT_NO_HIT = 1
EXIT_ERROR = 2
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as shells report a command ended by Ctrl-C


class CommandError(Exception):
    """A failure reported as one line on stderr with exit status 2."""


class Progress:
    """What a command has done so far, read when its output is cut short."""

    def __init__(self) -> None:
        self.hits = False
        self.failed = False

    def status(self) -> int:
        if self.failed:
            return EXIT_ERROR
        return EXIT_HITS if self.hits else EXIT_NO_HIT


def _escape(text: str) -> str:
    # One hit per line: tabs and line breaks inside texts are written escaped.
    return (text.replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\n", "\\n").replace("\r", "\\r"))


def _error(message: str) -> None:
    print(f"quillmoor: error: {' '.join(message.splitlines())}", file=sys.stderr, flush=True)


def _jobs(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError(f"expected a number of processes from 1 up, not {text!r}")
    return n


# A search process pays for its start (an interpreter and the imports, a
# good part of a second on a busy machine) only with megabytes of files to
# read: below this many bytes per process the files are searched here.
BYTES_PER_PROCESS = 4 << 20


def processes(files: list[str], jobs: int) -> int:
    """How many processes search ``files``: at most ``jobs``, one per file and per 4 MiB of them."""
    total = 0
    for file in files:
        try:
            total += os.path.getsize(file)
        except OSError:
            pass  # searching it reports what is wrong
    return max(1, min(jobs, len(files), total // BYTES_PER_PROCESS))


_OFFSET = re.compile(r"^(.*) at offset ([0-9]+)$", re.S)


def _pattern_error(message: str, args: argparse.Namespace) -> str:
    """A pattern's compile error, its offset counted in characters of the pattern as typed.

    The searches compile a pattern and the markers behind an inline
    ``(?i)``, and the regex library counts offsets in bytes of UTF-8.
    """
    checked = [("pattern", args.pattern, True), ("sheet pattern", args.sheet, False)]
    checked += [("marker", marker, True) for marker in args.between or ()]
    found = _OFFSET.match(message)
    for what, text, caseless in checked:
        if text is None or not message.startswith(f"{what} {text!r} does not compile: "):
            continue
        if found is not None:
            encoded = text.encode("utf-8", "surrogatepass")
            at = max(0, int(found[2]) - (4 if caseless else 0))
            at = len(encoded[:at].decode("utf-8", "ignore"))
            return f"{found[1]} at offset {at}"
        break
    return message


class View(NamedTuple):
    """How the hits of a file are printed (picklable: search processes print too)."""

    files_with_matches: bool
    counts: bool
    as_json: bool
    named: bool  # file names lead the lines
    ascii_json: bool  # JSON lines escape every non-ASCII character


class Printed(NamedTuple):
    """One file searched, as the command prints it."""

    path: str
    error: str | None
    hits: bool
    text: str  # its lines, each ending in a line break


def printed(result: xlsx.FileResult, view: View) -> Printed:
    """The lines of ``result`` as ``view`` prints them."""
    path = result.path
    lines: list[str] = []
    if view.as_json:
        import json  # imported once it is wanted: the command starts sooner without it
    if view.files_with_matches:
        if result.hits:
            lines.append(json.dumps({"path": path}, ensure_ascii=view.ascii_json) if view.as_json
                         else _escape(path))
    elif view.counts:
        n = len(result.hits)
        if view.as_json:
            lines.append(json.dumps({"path": path, "count": n}, ensure_ascii=view.ascii_json))
        else:
            lines.append(f"{_escape(path)}\t{n}" if view.named else f"{n}")
    elif view.as_json:
        lines.extend(json.dumps({"path": path, "sheet": hit.sheet, "cell": hit.cell,
                                 "row": hit.row, "column": hit.column, "value": hit.value},
                                ensure_ascii=view.ascii_json) for hit in result.hits)
    else:
        prefix = f"{_escape(path)}\t" if view.named else ""
        lines.extend(f"{prefix}{_escape(hit.sheet)}\t{hit.cell}\t{_escape(hit.value)}"
                     for hit in result.hits)
    return Printed(path, result.error, bool(result.hits), "".join(f"{line}\n" for line in lines))


def search_printed(files: list[str], pattern: str, sheet: str | None,
                   between: tuple[str, str] | None, view: View) -> list[Printed]:
    """Search ``files`` and print them: the task of a search process.

    A process hands back the text it printed rather than the hits: a hit
    costs far more to pickle and unpickle than its line, often more than
    finding it.
    """
    return list(each_printed(files, pattern, sheet, between, view))


def each_printed(files: list[str], pattern: str, sheet: str | None,
                 between: tuple[str, str] | None, view: View) -> Iterator[Printed]:
    """Each of ``files`` searched and printed, one after the other.

    The files are those ``spreadsheet_files`` found: ``search_files`` would
    look at each of them again.
    """
    for file in files:
        yield printed(xlsx.search_file(file, pattern, sheet=sheet, between=between), view)


def search(args: argparse.Namespace, out: TextIO, progress: Progress) -> int:
    between = (args.between[0], args.between[1]) if args.between else None
    try:
        xlsx.check_patterns(args.pattern, args.sheet, between)
    except RuntimeError as e:
        raise CommandError(_pattern_error(str(e), args)) from None
    paths = args.paths or ["."]
    files = xlsx.spreadsheet_files(paths)
    # As grep does: file names lead the lines unless a single file was named.
    view = View(args.files_with_matches, args.count, args.json,
                named=len(paths) > 1 or os.path.isdir(paths[0]),
                ascii_json=not _unicode(out))  # JSON's own escapes keep the line valid JSON
    executor: Processes | None = None
    ended: tuple[type[Exception], ...] = ()  # how the search processes fail
    jobs = processes(files, args.jobs)
    results: Iterable[Printed]
    if jobs > 1:
        # Imported here: a search in this process alone need not pay for it.
        from quillmoor._processes import ProcessEnded, Processes

        executor = Processes(jobs, args.verbose)
        ended = (ProcessEnded,)
        # A few batches per process: small files cost less than sending them one by one.
        batches = list(xlsx._batches(files, max(1, len(files) // (4 * jobs))))
        task = functools.partial(search_printed, pattern=args.pattern, sheet=args.sheet,
                                 between=between, view=view)
        results = itertools.chain.from_iterable(executor.map(task, batches))
    else:
        results = each_printed(files, args.pattern, args.sheet, between, view)
    done = False
    try:
        for result in results:
            if result.error is not None:
                progress.failed = True
                _error(f"{result.path}: {result.error}")
                continue
            progress.hits = progress.hits or result.hits
            out.write(result.text)
            out.flush()  # results appear file by file, as they are ready
        done = True
    except ended as e:
        raise CommandError(str(e)) from None
    finally:
        if executor is not None:
            if done:
                executor.shutdown()
            else:
                # Ctrl-C, the reader of the output gone, a process lost: no
                # result is wanted any more.
                executor.stop()
    return progress.status()


def export(args: argparse.Namespace, out: TextIO, progress: Progress) -> int:
    from pathlib import Path

    source = Path(args.document)
    if not source.is_file():
        raise CommandError(f"{args.document}: no such file")
    try:
        text = source.read_bytes()
    except OSError as e:
        raise CommandError(f"{args.document}: {e.strerror or e}") from None
    output = Path(args.output)
    if output.is_dir():
        raise CommandError(f"{args.output}: is a folder")
    if not output.parent.is_dir():
        raise CommandError(f"{args.output}: no such folder {str(output.parent)!r}")
    try:
        path = xlsx.write(text, args.output)
    except ImportError as e:
        raise CommandError(str(e)) from None
    except OSError as e:
        raise CommandError(f"{args.output}: {e.strerror or e}") from None
    except ValueError as e:
        if "not valid JSON" in str(e):
            raise CommandError(f"{args.document}: not a JSON document ({e})") from None
        raise CommandError(f"{args.document}: cannot be written as a spreadsheet: {e}") from None
    except Exception as e:  # noqa: BLE001 - whatever else a writer raises: one line, no traceback
        raise CommandError(f"{args.output}: cannot be written ({type(e).__name__}: {e})") from None
    progress.hits = True
    out.write(f"{path}\n")
    return EXIT_HITS


def _columns() -> int:
    """The terminal's width in columns, found as ``shutil.get_terminal_size`` finds it."""
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    stdout = sys.__stdout__
    if columns <= 0 and stdout is not None:
        try:
            columns = os.get_terminal_size(stdout.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns or 80


class _Formatter(argparse.HelpFormatter):
    """argparse's help formatter, given its width.

    argparse makes a formatter for each argument added, and one left to find
    the width itself imports ``shutil`` (and the compression modules it
    imports): a few milliseconds of every search's start, for help text that
    a search never prints.
    """

    def __init__(self, prog: str) -> None:
        super().__init__(prog, width=_columns() - 2)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quillmoor", formatter_class=_Formatter,
        description="Search spreadsheet files and turn workbook JSON documents into .xlsx files.",
        epilog="Exit status: 0 success (search: at least one hit), 1 search found nothing, "
               "2 error (one line per error on stderr), 130 interrupted.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {quillmoor.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    common = argparse.ArgumentParser(add_help=False, formatter_class=_Formatter)
    common.add_argument("--verbose", action="store_true",
                        help="show the warnings of the libraries that read and write files")

    s = commands.add_parser(
        "search", parents=[common], formatter_class=_Formatter,
        help="print the cells of spreadsheet files whose value matches a pattern",
        description="Print every cell whose value text matches PATTERN (a regular expression, "
                    "case-insensitive, found anywhere in the text), one hit per line: sheet, "
                    "cell (such as B7) and value, tab-separated, led by the file's path unless "
                    "a single file is named (tabs, line breaks and backslashes in texts "
                    "escaped as \\t, \\n, \\r, \\\\). Files are .xlsx, .xlsm, .xlsb, .xls and "
                    ".ods; the output is grouped by file, in the order of the paths. "
                    "Exit 0 with hits, 1 without, 2 when a pattern does not compile or any "
                    "file could not be searched (one line on stderr per such file; the other "
                    "files are still searched).")
    s.add_argument("pattern", metavar="PATTERN",
                   help="regular expression searched in each cell's value text, ignoring case")
    s.add_argument("paths", metavar="PATH", nargs="*",
                   help="files to search, and folders searched recursively for spreadsheet "
                        "files (default: the current folder)")
    s.add_argument("--sheet", metavar="REGEX",
                   help="only sheets whose name matches REGEX (case-sensitive, unanchored)")
    s.add_argument("--between", nargs=2, metavar=("BEFORE", "AFTER"),
                   help="only the rows from the first cell matching BEFORE down to the first "
                        "cell after it matching AFTER, both rows included, all columns "
                        "(to the last row when no cell matches AFTER; nothing when no cell "
                        "matches BEFORE); per sheet")
    shape = s.add_mutually_exclusive_group()
    shape.add_argument("-l", "--files-with-matches", action="store_true",
                       help="print only the paths of the files with at least one hit")
    shape.add_argument("-c", "--count", action="store_true",
                       help="print the number of hits of each file searched")
    s.add_argument("--json", action="store_true",
                   help="one JSON object per line: path, sheet, cell, row, column, value for "
                        "each hit (with -l: path; with -c: path and count)")
    s.add_argument("-j", "--jobs", type=_jobs, metavar="N", default=os.cpu_count() or 1,
                   help="search up to N files at once, in separate processes (default: the "
                        "number of processors); one process per 4 MiB of files at most, since a "
                        "process costs more to start than small files to search")
    s.set_defaults(run=search)

    e = commands.add_parser(
        "export", parents=[common], formatter_class=_Formatter,
        help="write a workbook JSON document (as to_json writes it) as an .xlsx file",
        description="Turn a workbook JSON document, as Book.to_json() or Service.to_json() "
                    "writes it, into an .xlsx spreadsheet file and print its path. "
                    "Exit 0 when written, 2 on an error (one line on stderr).")
    e.add_argument("document", metavar="FILE.json", help="the JSON document to read")
    e.add_argument("output", metavar="OUT.xlsx", help="the spreadsheet file to write")
    e.set_defaults(run=export)
    return parser


def _unicode(stream: TextIO) -> bool:
    """Whether ``stream`` encodes every character (UTF-8, UTF-16 or UTF-32)."""
    try:
        return codecs.lookup(stream.encoding or "ascii").name.startswith("utf")
    except LookupError:
        return False


def _leave_stdout() -> None:
    # Output still buffered would fail again when Python flushes stdout at
    # exit (the reader is gone), so stdout now leads nowhere.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass  # no file descriptor behind it: nothing is flushed to one either


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    try:
        args = build_parser().parse_args(argv)
        out = sys.stdout
        # A hit the output's encoding cannot hold is written escaped, never lost
        # to an error that scripts would read as "no hits".
        reconfigure = getattr(out, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")
        progress = Progress()
        with warnings.catch_warnings():
            if not args.verbose:
                warnings.simplefilter("ignore")
            try:
                status: int = args.run(args, out, progress)
                out.flush()
                return status
            except CommandError as e:
                _error(str(e))
                return EXIT_ERROR
            except BrokenPipeError:
                # The reader is gone (``| head -n 1``): stop quietly, as
                # command-line tools do.
                _leave_stdout()
                return progress.status()
    except KeyboardInterrupt:
        # Ctrl-C: stop quietly (the search processes are already stopped).
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            _leave_stdout()
        return EXIT_INTERRUPTED
