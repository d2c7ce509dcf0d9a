"""Every code example of the README and of the documentation runs, so none can rot.

Each page's ```python blocks run in order in one namespace, in a fresh
folder of their own (a block may read the file an earlier block wrote). A
```console block runs each ``$ quillmoor ...`` line as the command line does
and compares what it prints with the lines that follow it. Other blocks (sh,
text) are not run, and a block led by the line ``<!-- docs-test: skip -->``
is not run either.
"""

import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SKIP = "<!-- docs-test: skip -->"


def pages():
    found = [ROOT / "README.md"]
    docs = ROOT / "docs"
    if docs.is_dir():
        found += sorted(p for p in docs.rglob("*.md")
                        if not {"_build", "_generated", "api"} & set(p.relative_to(docs).parts))
    return [p for p in found if p.is_file()]


def blocks(text):
    """(language, code, first line number) of each fenced block to run, in order."""
    lines = text.splitlines()
    out = []
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        if line.startswith("```") and not line.startswith("````"):
            language = line[3:].strip()
            start = i + 1
            end = start
            while end < len(lines) and lines[end].strip() != "```":
                end += 1
            previous = next((lines[j].strip() for j in range(i - 1, -1, -1) if lines[j].strip()),
                            "")
            if language in ("python", "console") and previous != SKIP:
                out.append((language, "\n".join(lines[start:end]), start + 1))
            i = end + 1
        else:
            i += 1
    return out


def commands(code):
    """(command, expected output) of each ``$ `` line of a console block."""
    out = []
    for line in code.splitlines():
        if line.startswith("$ "):
            out.append((line[2:], []))
        elif out:
            out[-1][1].append(line)
    return [(command, "\n".join(expected).rstrip("\n")) for command, expected in out]


def run_command(command, cwd):
    args = shlex.split(command)
    assert args[0] == "quillmoor", f"only quillmoor commands run: {command}"
    done = subprocess.run([sys.executable, "-m", "quillmoor", *args[1:]], cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    return done.stdout.rstrip("\n")


PAGES = [p for p in pages() if blocks(p.read_text(encoding="utf-8"))]


def test_the_extractor_finds_and_skips_blocks():
    page = "\n".join(["```python", "a = 1", "```", SKIP, "```python", "b = 2", "```",
                      "```sh", "make test", "```", "```console", "$ quillmoor x", "out", "```"])
    assert blocks(page) == [("python", "a = 1", 2), ("console", "$ quillmoor x\nout", 12)]
    assert commands("$ quillmoor a\none\ntwo\n$ quillmoor b") == [
        ("quillmoor a", "one\ntwo"), ("quillmoor b", "")]


@pytest.mark.parametrize("page", PAGES, ids=[str(p.relative_to(ROOT)) for p in PAGES])
def test_the_examples_of_a_page_run(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__docs__"}
    for language, code, line in blocks(page.read_text(encoding="utf-8")):
        where = f"{page.relative_to(ROOT)}:{line}"
        if language == "python":
            # Padded to its place in the page, so that a failure names the page's own line.
            exec(compile("\n" * (line - 1) + code, str(page), "exec"),  # noqa: S102
                 namespace)
        else:
            for command, expected in commands(code):
                assert run_command(command, tmp_path) == expected, f"{where}: $ {command}"
