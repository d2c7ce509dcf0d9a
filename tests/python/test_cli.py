"""The quillmoor command line, end to end in a subprocess: search and export."""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import warnings
from importlib import metadata
from pathlib import Path

import pytest

import quillmoor

pytest.importorskip("python_calamine", reason="python-calamine is not installed (pip install 'quillmoor[xlsx]')")
from quillmoor import _processes, cli, xlsx  # noqa: E402

CORPUS = Path(__file__).resolve().parents[3] / "shared" / "corpus"


def run(*args, cwd=None, **env):
    # The child sees the same PYTHONPATH (a staged build) or installed package.
    proc = subprocess.run([sys.executable, "-m", "quillmoor", *map(str, args)],
                          capture_output=True, text=True, cwd=cwd, env=dict(os.environ, **env),
                          timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


def sales_book():
    book = quillmoor.Book()
    sales = book.add_sheet("Sales")
    for row, values in enumerate([["Region", "Total"], ["North", "12"], ["start", ""],
                                  ["north pole", "7"], ["end", ""], ["NORTH\tEAST", "1"]], 1):
        for col, value in enumerate(values, 1):
            if value:
                sales.cell(row, col, value)
    notes = book.add_sheet("notes")
    notes.cell(2, 3, "north wind")
    book.add_sheet("Sales archive").cell(1, 1, "North")
    return book


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A folder of files: two spreadsheets, a broken one, and files that are skipped."""
    root = tmp_path_factory.mktemp("cli")
    (root / "b").mkdir()
    (root / "a").mkdir()
    xlsx.write(sales_book(), root / "b" / "book.xlsx")
    other = quillmoor.Book()
    other.add_sheet("Q1").cell(4, 2, "north again")
    xlsx.write(other, root / "a" / "other.XLSX")
    (root / "a" / "broken.xlsx").write_bytes(b"not a zip file")
    (root / "a" / "~$other.xlsx").write_bytes(b"an Excel lock file")
    (root / "notes.txt").write_text("north\n")
    return root


@pytest.fixture(scope="module")
def book_file(tree):
    return tree / "b" / "book.xlsx"


def test_search_one_file_prints_every_hit_tab_separated(book_file):
    code, out, err = run("search", "^north", book_file)
    assert (code, err) == (0, "")
    assert out.splitlines() == [
        "Sales\tA2\tNorth", "Sales\tA4\tnorth pole", "Sales\tA6\tNORTH\\tEAST",
        "notes\tC2\tnorth wind", "Sales archive\tA1\tNorth"]


def test_search_a_folder_recursively_grouped_by_file(tree):
    # Folders in name order (a before b), lock files and other files skipped;
    # the broken file is one line on stderr, the others are still searched.
    code, out, err = run("search", "north (again|wind)", tree)
    assert code == 2
    assert out.splitlines() == [f"{tree / 'a' / 'other.XLSX'}\tQ1\tB4\tnorth again",
                                f"{tree / 'b' / 'book.xlsx'}\tnotes\tC2\tnorth wind"]
    assert err.count("\n") == 1
    assert err.startswith(f"quillmoor: error: {tree / 'a' / 'broken.xlsx'}: not a zip archive")


def test_no_path_searches_the_current_folder(tree):
    code, out, _ = run("search", "again", cwd=tree / "a")
    assert (code, out) == (2, "other.XLSX\tQ1\tB4\tnorth again\n")
    code, out, _ = run("search", "wind", cwd=tree)
    assert out == "b/book.xlsx\tnotes\tC2\tnorth wind\n"


@pytest.mark.parametrize("options, expected", [
    (["-l"], ["{other}", "{book}"]),
    (["-c"], ["{other}\t1", "{book}\t5"]),
    (["-l", "--json"], ['{{"path": "{other}"}}', '{{"path": "{book}"}}']),
    (["-c", "--json"], ['{{"path": "{other}", "count": 1}}', '{{"path": "{book}", "count": 5}}']),
])
def test_files_with_hits_and_counts(tree, options, expected):
    files = {"other": tree / "a" / "other.XLSX", "book": tree / "b" / "book.xlsx"}
    code, out, _ = run("search", "^north", files["other"], files["book"], *options)
    assert code == 0
    assert out.splitlines() == [line.format(**files) for line in expected]


def test_count_of_one_file_is_the_bare_number(book_file):
    assert run("search", "zzz", book_file, "-c") == (1, "0\n", "")


def test_search_json_lines(book_file):
    code, out, _ = run("search", "wind", book_file, "--json")
    assert code == 0
    assert [json.loads(line) for line in out.splitlines()] == [
        {"path": str(book_file), "sheet": "notes", "cell": "C2", "row": 2, "column": 3,
         "value": "north wind"}]


@pytest.mark.parametrize("sheet_regex, sheets", [
    ("^Sales$", ["Sales"]),
    ("^Sales", ["Sales", "Sales archive"]),
    ("^sales", []),                              # the sheet pattern is case-sensitive
    ("(?i)^SALES$", ["Sales"]),
    ("es", ["Sales", "notes", "Sales archive"]),  # unanchored
])
def test_sheet_filter(book_file, sheet_regex, sheets):
    code, out, _ = run("search", "north", book_file, "--sheet", sheet_regex, "--json")
    found = list(dict.fromkeys(json.loads(line)["sheet"] for line in out.splitlines()))
    assert found == sheets
    assert code == (0 if sheets else 1)


def test_between_keeps_the_rows_from_the_first_marker_to_the_next_end_marker(book_file):
    # Rows 3 (start) to 5 (end), every column: the marker rows themselves too.
    code, out, _ = run("search", ".", book_file, "--between", "^start$", "^end$",
                       "--sheet", "^Sales$")
    assert code == 0
    assert out.splitlines() == ["Sales\tA3\tstart", "Sales\tA4\tnorth pole", "Sales\tB4\t7",
                                "Sales\tA5\tend"]


def test_jobs_give_the_same_output_in_the_same_order(tree):
    outputs = [run("search", "o", tree, "--jobs", jobs) for jobs in (1, 2, 3)]
    assert outputs[0][0] == 2 and outputs[0][1].count("\n") > 5
    assert outputs[1] == outputs[0] and outputs[2] == outputs[0]


def test_process_pool_gives_the_same_output_in_the_same_order(tree, monkeypatch, capsys):
    # Small files are searched in this process whatever --jobs says; with the
    # bar lowered the same files go through a pool of processes.
    assert cli.main(["search", "o", str(tree), "--jobs", "1"]) == 2
    sequential = capsys.readouterr()
    monkeypatch.setattr(cli, "BYTES_PER_PROCESS", 1)
    pools = []

    class Recorded(_processes.Processes):
        def __init__(self, jobs, verbose):
            super().__init__(jobs, verbose)
            pools.append(jobs)

    monkeypatch.setattr(_processes, "Processes", Recorded)
    assert cli.main(["search", "o", str(tree), "--jobs", "2"]) == 2
    assert capsys.readouterr() == sequential
    assert pools == [2]


@pytest.mark.parametrize("sizes, jobs, expected", [
    ([1000] * 100, 8, 1),                    # many small files: one process
    ([5 << 20], 8, 1),                       # one file: one process
    ([5 << 20, 5 << 20, 1], 8, 2),           # 10 MiB: two
    ([5 << 20] * 4, 2, 2),                   # never more than asked for
    ([], 4, 1),
])
def test_processes_follow_the_work(tmp_path, sizes, jobs, expected):
    files = []
    for i, size in enumerate(sizes):
        path = tmp_path / f"{i}.xlsx"
        with open(path, "wb") as f:
            f.truncate(size)  # sparse: no disk used
        files.append(str(path))
    assert cli.processes(files + [str(tmp_path / "missing.xlsx")] * bool(files), jobs) == expected


def test_no_hit_exits_1_quietly(book_file):
    assert run("search", "^nothing here$", book_file) == (1, "", "")


@pytest.mark.parametrize("args, message", [
    (["search", "x", "{missing}"], "{missing}: no such file or folder"),
    (["search", "x", "{text}"], "{text}: not a spreadsheet file"),
    (["search", "(", "{book}"], "pattern '(' does not compile"),
    # Offsets count characters of the pattern as typed: no inline (?i), no UTF-8 bytes.
    (["search", "ab(", "{book}"], "pattern 'ab(' does not compile: missing closing parenthesis "
                                  "at offset 3\n"),
    (["search", "é[", "{book}"], "pattern 'é[' does not compile: missing terminating ] for "
                                 "character class at offset 2\n"),
    (["search", "x", "{book}", "--sheet", "éé("], "sheet pattern 'éé(' does not compile: "
                                                   "missing closing parenthesis at offset 3\n"),
    (["search", "x", "{book}", "--between", "a", "a**"], "marker 'a**' does not compile: "
     "quantifier does not follow a repeatable item at offset 2\n"),
    (["search", "x", "{book}", "--sheet", "[z"], "sheet pattern '[z' does not compile"),
    (["search", "x", "{book}", "--between", "(", "end"], "marker '(' does not compile"),
    (["export", "{missing}", "{out}"], "no such file"),
    (["export", "{text}", "{out}"], "not a JSON document"),
    (["export", "{list_json}", "{out}"], "not a workbook document"),
    (["export", "{row0_json}", "{out}"], "outside an Excel sheet"),
    (["export", "{good_json}", "{folder}"], "is a folder"),
    (["export", "{good_json}", "{folder}/no/such/out.xlsx"], "no such folder"),
    (["export", "{good_json}", "{text}/out.xlsx"], "no such folder"),
])
def test_errors_exit_2_with_one_line_on_stderr(tmp_path, book_file, args, message):
    files = {"missing": tmp_path / "missing.xlsx", "text": tmp_path / "plain.txt",
             "book": book_file, "out": tmp_path / "out.xlsx", "folder": tmp_path,
             "list_json": tmp_path / "list.json", "row0_json": tmp_path / "row0.json",
             "good_json": tmp_path / "good.json"}
    files["text"].write_text("just text\n")
    files["list_json"].write_text("[1, 2]")
    bad = quillmoor.Book()
    bad.add_sheet("s").cell(0, 1, "x")
    files["row0_json"].write_text(bad.to_json())
    files["good_json"].write_text(sales_book().to_json())
    code, out, err = run(*[a.format(**files) for a in args])
    assert code == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith("quillmoor: error: ")
    assert message.format(**files) in err
    assert not files["out"].exists()


def test_export_turns_a_json_document_into_a_spreadsheet(tmp_path):
    book = quillmoor.Book()
    sheet = book.add_sheet("Report")
    sheet.cell(1, 1, "Total")
    sheet.cell(1, 2, "1.5")
    sheet.add_merge_cells(2, 3, 1, 2)
    book.add_sheet("Back", "hidden")
    document = tmp_path / "report.json"
    document.write_text(book.to_json(), encoding="utf-8")
    code, out, err = run("export", document, tmp_path / "report.xlsx")
    assert (code, err) == (0, "")
    assert out.strip() == str(tmp_path / "report.xlsx")
    sheets = xlsx.read_sheets(tmp_path / "report.xlsx")
    assert [(s.name, s.sheet_state) for s in sheets] == [("Report", "visible"), ("Back", "hidden")]
    assert [(c.value, c.data_type) for c in sheets[0].cells] == [("Total", "s"), (1.5, "n")]
    assert sheets[0].merge_cells == [[2, 3, 1, 2]]
    # ... and the file it wrote can be searched right away.
    assert run("search", "^1\\.5$", tmp_path / "report.xlsx")[1] == "Report\tB1\t1.5\n"


@pytest.mark.parametrize("failure, message", [
    (ImportError("quillmoor.xlsx.write needs XlsxWriter: pip install 'quillmoor[xlsx]'"),
     "needs XlsxWriter"),
    (PermissionError(13, "Permission denied"), "out.xlsx: Permission denied"),
    (type("FileCreateError", (Exception,), {})("[Errno 13] Permission denied:\n'out.xlsx'"),
     "cannot be written (FileCreateError: [Errno 13] Permission denied: 'out.xlsx')"),
])
def test_export_reports_a_failing_writer_in_one_line(tmp_path, monkeypatch, capsys, failure,
                                                     message):
    # Whatever the writer raises (a missing dependency, an OS error, its own
    # exception types) ends as exit 2 with one line, never a traceback.
    document = tmp_path / "d.json"
    document.write_text(sales_book().to_json())

    def failing_write(source, path):
        raise failure

    monkeypatch.setattr(xlsx, "write", failing_write)
    assert cli.main(["export", str(document), str(tmp_path / "out.xlsx")]) == 2
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err.count("\n") == 1
    assert message in captured.err


def test_search_without_calamine_reads_xlsx_and_names_the_extra_for_the_rest(tmp_path, book_file):
    # .xlsx is read by the extension itself; .ods (here an .xlsx so named) needs calamine.
    shutil.copy(book_file, tmp_path / "book.ods")
    code = ("import sys; sys.modules['python_calamine'] = None; "
            "from quillmoor.cli import main; sys.exit(main(sys.argv[1:]))")
    proc = subprocess.run([sys.executable, "-c", code, "search", "wind", str(book_file),
                           str(tmp_path / "book.ods")],
                          capture_output=True, text=True, env=dict(os.environ), timeout=120)
    assert (proc.returncode, proc.stdout) == (2, f"{book_file}\tnotes\tC2\tnorth wind\n")
    assert proc.stderr.startswith(f"quillmoor: error: {tmp_path / 'book.ods'}: ")
    assert proc.stderr.endswith("needs python-calamine: pip install 'quillmoor[xlsx]'\n")
    assert proc.stderr.count("\n") == 1


@pytest.mark.parametrize("verbose", [False, True])
def test_library_warnings_only_with_verbose(tmp_path, monkeypatch, verbose):
    document = tmp_path / "d.json"
    document.write_text(sales_book().to_json())

    def warning_write(source, path):
        warnings.warn("Unknown extension is not supported and will be removed", UserWarning)
        return Path(path)

    monkeypatch.setattr(xlsx, "write", warning_write)
    args = ["export", str(document), str(tmp_path / "o.xlsx")] + (["--verbose"] if verbose else [])
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        assert cli.main(args) == 0
    assert [str(w.message) for w in shown] == (
        ["Unknown extension is not supported and will be removed"] if verbose else [])


def test_a_closed_pipe_ends_quietly(tree):
    # As `quillmoor search o tree | head -n 1`: the reader leaves after one line.
    proc = subprocess.Popen([sys.executable, "-m", "quillmoor", "search", ".", str(tree), "-j", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ))
    first = proc.stdout.readline()
    proc.stdout.close()
    _, err = proc.communicate(timeout=120)
    assert first and b"Traceback" not in err and b"BrokenPipe" not in err
    assert proc.returncode in (0, 2)  # the broken file may or may not have been reached


def command_with_a_slow_file(then):
    """The command, where searching a file named slow.xlsx says so on stderr and runs ``then``."""
    return textwrap.dedent(f"""
        import os, sys, time
        from quillmoor import cli, xlsx
        search_file = xlsx.search_file

        def slow(path, *args, **kwargs):
            if path.endswith("slow.xlsx"):
                print("searching", os.getpid(), file=sys.stderr, flush=True)
                {then}
            return search_file(path, *args, **kwargs)

        xlsx.search_file = slow
        cli.BYTES_PER_PROCESS = 1  # small files get search processes too
        sys.exit(cli.main(sys.argv[1:]))
    """)


@pytest.mark.parametrize("jobs", [1, 2])
def test_ctrl_c_ends_quietly_with_status_130(tmp_path, book_file, jobs):
    # The second file's search (in this process, or in a search process) says
    # it has started and then waits: Ctrl-C reaches the whole process group
    # while it is provably mid-work, as a terminal sends it.
    code = command_with_a_slow_file("time.sleep(120)")
    shutil.copy(book_file, tmp_path / "slow.xlsx")
    proc = subprocess.Popen(
        [sys.executable, "-c", code, "search", "wind", book_file, tmp_path / "slow.xlsx",
         book_file, "-j", str(jobs)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ),
        start_new_session=True)
    try:
        marker = proc.stderr.readline()
        assert marker.startswith("searching "), marker + proc.stderr.read()
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, err) == (130, "")
    assert out in ("", f"{book_file}\tnotes\tC2\tnorth wind\n")
    searcher = int(marker.split()[1])
    assert (searcher == proc.pid) == (jobs == 1)
    with pytest.raises(ProcessLookupError):  # the search process is gone too
        os.kill(searcher, 0)


def test_a_search_process_that_dies_is_one_error(tmp_path, book_file):
    shutil.copy(book_file, tmp_path / "slow.xlsx")
    proc = subprocess.run(
        [sys.executable, "-c", command_with_a_slow_file("os._exit(9)"), "search", "wind",
         tmp_path / "slow.xlsx", book_file, "-j", "2"],
        capture_output=True, text=True, env=dict(os.environ), timeout=120)
    assert proc.returncode == 2
    assert proc.stderr.splitlines()[1:] == [
        "quillmoor: error: a search process ended unexpectedly (exit status 9)"]


@pytest.fixture(scope="module")
def unicode_file(tmp_path_factory):
    book = quillmoor.Book()
    book.add_sheet("Été").cell(1, 1, "café €5 \U0001f600")
    return xlsx.write(book, tmp_path_factory.mktemp("unicode") / "u.xlsx")


@pytest.mark.parametrize("encoding, options, expected", [
    ("ascii", [], "\\xc9t\\xe9\tA1\tcaf\\xe9 \\u20ac5 \\U0001f600\n"),
    ("latin-1", [], "Été\tA1\tcafé \\u20ac5 \\U0001f600\n"),
    ("utf-8", [], "Été\tA1\tcafé €5 \U0001f600\n"),
    # JSON lines stay valid JSON: JSON's own escapes wherever the encoding is not Unicode.
    ("ascii", ["--json"], '{{"path": "{path}", "sheet": "\\u00c9t\\u00e9", "cell": "A1", '
                          '"row": 1, "column": 1, "value": "caf\\u00e9 \\u20ac5 '
                          '\\ud83d\\ude00"}}\n'),
    ("latin-1", ["-c", "--json"], '{{"path": "{path}", "count": 1}}\n'),
    ("utf-16", ["--json"], '{{"path": "{path}", "sheet": "Été", "cell": "A1", "row": 1, '
                           '"column": 1, "value": "café €5 \U0001f600"}}\n'),
])
def test_output_the_encoding_cannot_hold_is_escaped(unicode_file, encoding, options, expected):
    proc = subprocess.run([sys.executable, "-m", "quillmoor", "search", "caf", unicode_file,
                           *options], capture_output=True, env=dict(os.environ,
                                                                    PYTHONIOENCODING=encoding),
                          timeout=120)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout.decode(encoding) == expected.format(path=unicode_file)
    if "--json" in options:
        assert json.loads(proc.stdout.decode(encoding))["path"] == str(unicode_file)


def test_version():
    assert run("--version") == (0, f"quillmoor {quillmoor.__version__}\n", "")


@pytest.mark.parametrize("cpus, jobs, expected", [
    ({0, 1}, 2, [{0}, {1}]),
    ({0, 1, 2, 3}, 2, [{0, 2}, {1, 3}]),
    ({4, 6, 7}, 2, [{4, 7}, {6}]),
    ({0, 1}, 3, [{0}, {1}, {0}]),            # more processes than processors: shared
    ({0, 1}, 1, []),                          # one process keeps them all
    (None, 2, []),                            # no way to restrict a process here
])
def test_search_processes_share_the_processors(monkeypatch, cpus, jobs, expected):
    if cpus is None:
        monkeypatch.delattr(os, "sched_getaffinity", raising=False)
    else:
        monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(cpus), raising=False)
    assert _processes.cpu_shares(jobs) == expected


@pytest.mark.skipif(not hasattr(os, "sched_getaffinity"), reason="no processor affinity here")
def test_each_search_process_runs_on_its_share():
    # One task for each process at the start, handed out in order.
    processes = _processes.Processes(2, verbose=False)
    try:
        assert list(processes.map(os.sched_getaffinity, [0, 0])) == _processes.cpu_shares(2)
    finally:
        processes.shutdown()


@pytest.mark.parametrize("fn, tasks, results, error", [
    (int, ["1", "2", "3", "4", "5"], [1, 2, 3, 4, 5], None),
    (int, ["1", "x", "3"], [1], ValueError),         # raised where its result would come
    (os._exit, [3], [], _processes.ProcessEnded),     # a process that dies is an error
])
def test_search_processes_give_results_in_task_order(fn, tasks, results, error):
    processes = _processes.Processes(2, verbose=False)
    got = []
    try:
        if error is None:
            got.extend(processes.map(fn, tasks))
        else:
            with pytest.raises(error):
                got.extend(processes.map(fn, tasks))
    finally:
        processes.stop()
    assert got == results


@pytest.mark.parametrize("args", [["--help"], ["search", "--help"], ["export", "--help"]])
@pytest.mark.parametrize("columns", [40, 120])
def test_help_fills_the_terminal_width(args, columns, monkeypatch, capsys):
    code, out, _ = run(*args, COLUMNS=str(columns))
    assert code == 0 and out.startswith("usage: quillmoor")
    # The same text as argparse's own formatter gives, finding the width itself.
    monkeypatch.setenv("COLUMNS", str(columns))
    monkeypatch.setattr(cli, "_Formatter", argparse.HelpFormatter)
    with pytest.raises(SystemExit):
        cli.build_parser().parse_args(args)
    assert out == capsys.readouterr().out


def test_usage_errors_exit_2():
    code, _, err = run("search")
    assert code == 2 and "PATTERN" in err
    code, _, err = run("search", "x", "--jobs", "0")
    assert code == 2 and "--jobs" in err


def test_the_installed_command(book_file):
    try:
        [entry] = metadata.entry_points(group="console_scripts", name="quillmoor")
    except ValueError:
        pytest.skip("quillmoor is not installed as a distribution (a staged build)")
    assert entry.value == "quillmoor.cli:main"
    script = shutil.which("quillmoor", path=str(Path(sys.executable).parent))
    if script is None:
        pytest.skip("no quillmoor script beside this interpreter")
    proc = subprocess.run([script, "search", "wind", str(book_file)], capture_output=True,
                          text=True, timeout=120)
    assert (proc.returncode, proc.stdout) == (0, "notes\tC2\tnorth wind\n")


def test_the_command_starts_without_what_it_may_not_need():
    # Each module costs every run its import; search processes are rare.
    code = "import sys, quillmoor.cli; print(sorted({'concurrent', 'multiprocessing'} & set(sys.modules)))"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "[]\n", "")


def test_importing_main_runs_nothing():
    import importlib
    module = importlib.import_module("quillmoor.__main__")
    assert module.main is cli.main
