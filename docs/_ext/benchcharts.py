"""Draws the benchmark results (bench/results.json, written by make bench) for the docs.

Before the pages are read, this writes ``_generated/bench.md`` (included by
the performance page) and one chart per group of rows into ``_generated/``:
for every job of the group, our time and each peer's as bars, the ratio (the
peer's time over ours: above 1 we are faster) written on the peer's bar.
Every timed row is drawn, whatever its group, so a new group of benchmark
rows appears here without any change to the documentation.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

# Titles of the groups we know; any other group is shown under its own name.
TITLES = {
    "search": "Searching cells",
    "files": "Reading and searching files",
    "json": "JSON export",
    "xlsx": "Writing .xlsx files",
    "workbook": "Filling a workbook",
    "readable": "Searching cells Python already holds",
    "corpus": "A corpus of real files",
    "scaling": "Two workers against one",
    "book": "Reading a file into an editable workbook",
}


def _ms(seconds: float) -> str:
    ms = seconds * 1e3
    return f"{ms:.0f} ms" if ms >= 10 else f"{ms:.1f} ms"


def _cell(text: Any) -> str:
    return str(text if text is not None else "").replace("|", "\\|")


def _draw(group: str, rows: list[dict[str, Any]], out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    jobs: dict[str, list[dict[str, Any]]] = {}
    for r in rows:
        jobs.setdefault(r["job"], []).append(r)
    bars: list[tuple[str, float, str | None, str]] = []  # label, seconds, ratio text, colour
    ticks: list[tuple[float, str]] = []
    y = 0.0
    for job, peers in jobs.items():
        start = y
        bars.append(("quillmoor", peers[0]["ours_s"], None, "#2a6f97"))
        for r in peers:
            bars.append((r["peer"], r["peer_s"], f"{r['ratio']:.1f}x", "#c9a227"))
        ticks.append((start + (len(peers)) / 2, job))
        y += len(peers) + 1.6
    height = max(2.5, 0.28 * (len(bars) + 1.6 * len(jobs)) + 1)
    fig, ax = plt.subplots(figsize=(9, height))
    positions = []
    y = 0.0
    for job, peers in jobs.items():
        for i in range(len(peers) + 1):
            positions.append(y + i)
        y += len(peers) + 1.6
    for pos, (label, seconds, ratio, colour) in zip(positions, bars):
        ax.barh(pos, seconds * 1e3, color=colour, height=0.8)
        text = (f" {ratio}  " if ratio else " ") + f"{label}: {_ms(seconds)}"
        ax.text(seconds * 1e3, pos, text, va="center", fontsize=7,
                fontweight="bold" if ratio else "normal")
    times = [b[1] * 1e3 for b in bars]
    if max(times) / max(min(times), 1e-9) > 30:
        ax.set_xscale("log")
    ax.set_xlim(right=max(times) * (60 if ax.get_xscale() == "log" else 2.2))
    ax.set_yticks([t for t, _ in ticks], [_wrap(j) for _, j in ticks], fontsize=7)
    ax.invert_yaxis()
    ax.set_xlabel("time, ms (shorter is faster; the ratio is the peer's time over ours)")
    ax.set_title(TITLES.get(group, group))
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    plt.close(fig)


def _wrap(text: str, width: int = 34) -> str:
    words, lines, line = text.split(), [], ""
    for word in words:
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}".strip()
    lines.append(line)
    return "\n".join(lines)


def render(results: Path, outdir: Path) -> str:
    """The Markdown of the results page fragment; the charts are written into ``outdir``."""
    outdir.mkdir(parents=True, exist_ok=True)
    if not results.is_file():
        return f"No benchmark results yet: `make bench` writes `{results.name}`.\n"
    data = json.loads(results.read_text(encoding="utf-8"))
    meta = data["meta"]
    lines = [
        "| measured | |", "|---|---|",
        f"| when | {meta['date']} |",
        f"| command | `{meta['command']}` |",
        f"| machine | {meta['machine']}, {meta['processors']} processors, "
        f"load average {meta['load']} at the end |",
        f"| Python | {meta['python']} |",
        f"| quillmoor | {meta['quillmoor']} |",
        "| peers | " + ", ".join(f"{k} {v}" for k, v in sorted(meta["versions"].items())) + " |",
        f"| data | {meta['cells']:,} cells ({meta['rows']:,} rows x {meta['cols']} columns) "
        f"unless a row says otherwise; each time the median of {meta['runs']} runs |",
        "",
    ]
    if meta["load"] > meta["processors"]:
        lines += [
            f"The machine was busy with other work during this run (a load average of "
            f"{meta['load']} on {meta['processors']} processors), which slows our runs and the "
            "peers' unevenly: read these ratios as rough, and the quiet-machine figures above "
            "as the ones to compare.", ""]
    groups: dict[str, list[dict[str, Any]]] = {}
    for r in data["rows"]:
        groups.setdefault(r["group"], []).append(r)
    for group, rows in groups.items():
        lines += [f"### {TITLES.get(group, group)}", ""]
        timed = [r for r in rows if r.get("ratio") is not None]
        if timed:
            name = f"bench-{group}.png"
            _draw(group, timed, outdir / name)
            lines += [f"![{TITLES.get(group, group)}]({name})", ""]
        lines += ["| job | peer | ours | peer | ratio or note |", "|---|---|---|---|---|"]
        for r in rows:
            ratio = f"{r['ratio']:.2f}x" if r.get("ratio") is not None else ""
            note = r.get("note") or ""
            # A timed row's note is its ratio, rounded: show the ratio once.
            shown = ratio if ratio else note
            lines.append(f"| {_cell(r['job'])} | {_cell(r['peer'])} | {_cell(r['ours'])} | "
                         f"{_cell(r['peer_value'])} | {_cell(shown)} |")
        lines.append("")
    return "\n".join(lines)


def _generate(app: Any) -> None:
    outdir = Path(app.srcdir) / "_generated"
    text = render(Path(app.config.benchcharts_results), outdir)
    target = outdir / "bench.md"
    if not target.is_file() or target.read_text(encoding="utf-8") != text:
        target.write_text(text, encoding="utf-8")


def setup(app: Any) -> dict[str, Any]:
    app.add_config_value("benchcharts_results", "", "env")
    app.connect("builder-inited", _generate)
    return {"version": "1", "parallel_read_safe": True}
