#!/usr/bin/env python3
"""The table that ends scripts/bench: every speed aim beside its measured figure.

Rows come from the results file that measuring scripts append to (bench_results.py) and from the
Google Benchmark JSON files, mapped to aims by bench/aims.tsv. Whatever could not run shows
"not run: <why>" in its row; nothing here stops the table from printing.
Usage: summary.py RESULTS_DIR   (the folder holding results.jsonl and <Program>.json files)"""
import json
import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_results  # noqa: E402

AIMS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "aims.tsv")
RESULTS_FILE = "results.jsonl"
# Every area the project has an aim in, in the order the table shows them. An area nothing
# reported on still gets a row, so a missing measurement is seen rather than silently absent.
AREAS = {"Relay": "≥ 0.8 × direct, 4 streams", "Admission": "≥ 3000 flows/s",
         "Untargeted apps": "≤ +0.2 ms p50 per new process", "Probe": "≤ +1 ms off the network",
         "Inspector": "≤ 50 ms per action", "Connection list": "≤ 16 ms per update",
         "Flood": "≤ 50 ms main-thread stall",
         "Idle CPU": "≤ 1 % of one core", "Start-up": "reported"}
TIME_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
LIMIT = re.compile(r"^\s*(<=|>=|<|>)\s*([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*(\S*)\s*$")
SYMBOLS = {"<=": "≤", ">=": "≥", "<": "<", ">": ">"}


def parse_limit(text):
    """(operator, number, unit) of a limit such as "<=50ms", or None when it does not parse."""
    match = LIMIT.match(text)
    if not match:
        return None
    return match.group(1), float(match.group(2)), match.group(3)


def meets(value, operator, limit):
    return {"<=": value <= limit, ">=": value >= limit, "<": value < limit, ">": value > limit}[operator]


def number_text(value):
    """Three significant digits, trailing zeros kept so that 16.0 next to a limit of 16 reads
    as measured, not rounded; whole numbers from 100 up."""
    if 100 <= abs(value) < 1e6:
        return f"{value:.0f}"
    if value == 0 or 0.1 <= abs(value) < 100:
        return f"{value:#.3g}"
    return f"{value:.3g}"


def with_unit(value, unit, text=number_text):
    if not unit:
        return text(value)
    return text(value) + ("" if unit in ("%", "/s") else " ") + unit


def benchmark_value(entry, field):
    """The field's value in seconds for times, as written for counters; None when absent."""
    if field in ("real_time", "cpu_time"):
        if field not in entry:
            return None
        return entry[field] * TIME_UNITS.get(entry.get("time_unit", "ns"), 1e-9)
    value = entry.get(field)
    return value if isinstance(value, (int, float)) else None


def find_benchmark(document, name):
    """The median of repetitions when there are some, else the single run of that name."""
    runs = [b for b in document.get("benchmarks", []) if isinstance(b, dict)]
    for b in runs:
        if b.get("run_name", b.get("name")) == name and b.get("aggregate_name") == "median":
            return b
    for b in runs:
        if b.get("name") == name and b.get("run_type", "iteration") == "iteration":
            return b
    return None


class Programs:
    """The JSON each Google Benchmark program wrote, read once; with why when there is none."""

    def __init__(self, folder):
        self.folder = folder
        self.cache = {}

    def get(self, program):
        if program not in self.cache:
            self.cache[program] = self._load(program)
        return self.cache[program]

    def _load(self, program):
        status = os.path.join(self.folder, program + ".status")
        why = None
        if os.path.exists(status):
            with open(status, encoding="utf-8") as f:
                why = f.read().strip() or None
        try:
            with open(os.path.join(self.folder, program + ".json"), encoding="utf-8") as f:
                return json.load(f), why
        except FileNotFoundError:
            return None, why or f"{program} wrote no results"
        except ValueError:
            return None, why or f"{program}'s results do not parse"


def aim_rows(folder, aims_file=None):
    rows = []
    aims_file = aims_file or AIMS_FILE
    programs = Programs(folder)
    try:
        with open(aims_file, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return rows
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        fields = line.split("\t")
        limit = parse_limit(fields[4]) if len(fields) == 5 else None
        if limit is None:
            rows.append({"name": f"aims.tsv line {number}", "aim": "",
                         "not_run": "expected 5 tab-separated fields ending in a limit like <=50ms"})
            continue
        name, program, benchmark, field, _ = fields
        operator, bound, unit = limit
        aim = f"{SYMBOLS[operator]} {with_unit(bound, unit, lambda v: f'{v:g}')}"
        document, why = programs.get(program)
        entry = find_benchmark(document, benchmark) if document is not None else None
        if entry is None:
            rows.append({"name": name, "aim": aim,
                         "not_run": why or f"{program} has no benchmark named {benchmark}"})
            continue
        if entry.get("error_occurred"):
            rows.append({"name": name, "aim": aim,
                         "not_run": entry.get("error_message") or f"{benchmark} failed"})
            continue
        value = benchmark_value(entry, field)
        if value is None or (isinstance(value, float) and math.isnan(value)):
            rows.append({"name": name, "aim": aim, "not_run": f"{benchmark} reports no {field}"})
            continue
        if unit in TIME_UNITS and field in ("real_time", "cpu_time"):
            value /= TIME_UNITS[unit]
        rows.append({"name": name, "figure": with_unit(value, unit), "aim": aim,
                     "met": meets(value, operator, bound)})
    return rows


def area_of(name):
    for area in AREAS:
        if name == area or name.startswith(area + ":"):
            return area
    return None


def table_rows(folder, aims_file=None):
    """Every row in area order (rows of an area in the order they came), then rows of no known
    area; an area without any row gets one saying it was not measured."""
    rows = bench_results.read(os.path.join(folder, RESULTS_FILE)) + aim_rows(folder, aims_file)
    ordered = []
    for area in AREAS:
        mine = [r for r in rows if area_of(r["name"]) == area]
        ordered += mine or [{"name": area, "aim": AREAS[area], "not_run": "nothing measured it"}]
    ordered += [r for r in rows if area_of(r["name"]) is None]
    return ordered


def cells(row):
    if "not_run" in row:
        figure, met = f"not run: {row['not_run']}", ""
    else:
        figure = str(row.get("figure", ""))
        met = {True: "yes", False: "NO"}.get(row.get("met"), "")
    return [row["name"], figure, str(row.get("aim", "")), met]


def format_table(rows):
    header = ["measurement", "figure", "aim", "met"]
    body = [cells(r) for r in rows]
    widths = [max(len(line[i]) for line in [header] + body) for i in range(len(header))]
    out = ["| " + " | ".join(c.ljust(w) for c, w in zip(header, widths)) + " |",
           "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += ["| " + " | ".join(c.ljust(w) for c, w in zip(line, widths)) + " |" for line in body]
    return "\n".join(out)


def main(folder):
    rows = table_rows(folder)
    print("== every speed aim beside its figure")
    print(format_table(rows))
    missed = sum(1 for r in rows if r.get("met") is False)
    skipped = sum(1 for r in rows if "not_run" in r)
    cpus = len(os.sched_getaffinity(0))
    print(f"{missed} aim(s) missed, {skipped} row(s) not run; measured on {cpus} CPU(s), "
          f"load average {os.getloadavg()[0]:.1f} at the end")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
