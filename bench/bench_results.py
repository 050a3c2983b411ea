"""One line per measured aim for the summary table that scripts/bench prints last.

scripts/bench sets TARDIGON_BENCH_RESULTS to a JSON Lines file; each measurement appends
{"name", "figure", "aim", "met"} (or "not_run" with the reason in place of the figure). Run alone,
without the variable, a benchmark writes nothing here and only prints its own table."""
import json
import os


def _append(entry):
    path = os.environ.get("TARDIGON_BENCH_RESULTS")
    if not path:
        return
    # One write per line, so lines of benchmarks running side by side never interleave.
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def record(name, figure, aim, met=None):
    entry = {"name": name, "figure": figure, "aim": aim.replace(">=", "≥").replace("<=", "≤")}
    if met is not None:
        entry["met"] = bool(met)
    _append(entry)


def not_run(name, aim, why):
    _append({"name": name, "aim": aim, "not_run": why})


def read(path):
    """The entries of a results file; a line that does not parse is kept as a row saying so."""
    entries = []
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return entries
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            entry = json.loads(line)
            if not isinstance(entry, dict) or not isinstance(entry.get("name"), str):
                raise ValueError("no name")
        except ValueError:
            entry = {"name": f"{os.path.basename(path)} line {number}", "aim": "",
                     "not_run": "unreadable result line"}
        entries.append(entry)
    return entries
