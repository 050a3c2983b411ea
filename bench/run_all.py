#!/usr/bin/env python3
"""Runs every benchmark of an optimised build, then the measuring scripts, and prints the summary
table of every speed aim last. A benchmark that fails, hangs or cannot run (no root, no
namespaces, a tool missing) is reported as "not run" in its rows; the rest still runs.
Usage: run_all.py BUILD_DIR [Google Benchmark arguments...]"""
import glob
import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_results  # noqa: E402
import summary  # noqa: E402

PROGRAM_TIMEOUT = 900
SCRIPT_TIMEOUT = 1800


def scripts(build):
    """(title, script, the file it measures, its arguments, the areas its rows belong to)."""
    return [
        ("probe cost per process", "probe_cost.py", f"{build}/probe/ZRNetworkProbe.so", [], ["Probe"]),
        ("relay end to end", "relay_end_to_end.py",
         f"{build}/proxy-extension/com.orvendal.Tardigon.ProxyExtension", [],
         ["Relay", "Admission", "Untargeted apps"]),
    ]


def failure_text(returncode):
    if returncode < 0:
        try:
            return f"ended by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"ended by signal {-returncode}"
    return f"exited with {returncode}"


def run(command, timeout, env):
    """None when the command succeeded, else why it did not."""
    try:
        completed = subprocess.run(command, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return f"timed out after {timeout} s"
    except OSError as error:
        return f"could not start: {error.strerror}"
    return None if completed.returncode == 0 else failure_text(completed.returncode)


def reported_areas(results):
    return {summary.area_of(entry["name"]) for entry in bench_results.read(results)}


def main(build, extra):
    build = os.path.abspath(build)
    out = os.path.join(build, "bench-results")
    os.makedirs(out, exist_ok=True)
    for stale in glob.glob(os.path.join(out, "*")):
        os.remove(stale)
    results = os.path.join(out, summary.RESULTS_FILE)
    env = dict(os.environ, TARDIGON_BENCH_RESULTS=results)
    os.environ["TARDIGON_BENCH_RESULTS"] = results  # for the not-run lines written from here

    programs = sorted(p for p in glob.glob(os.path.join(build, "bench", "*Bench")) if os.access(p, os.X_OK))
    for program in programs:
        name = os.path.basename(program)
        print(f"== {name}", flush=True)
        why = run([program, "--benchmark_counters_tabular=true",
                   f"--benchmark_out={os.path.join(out, name + '.json')}",
                   "--benchmark_out_format=json", *extra], PROGRAM_TIMEOUT, env)
        if why:
            print(f"{name} {why}", flush=True)
            with open(os.path.join(out, name + ".status"), "w", encoding="utf-8") as f:
                f.write(f"{name} {why}\n")
    built = {os.path.basename(p) for p in programs}
    with open(summary.AIMS_FILE, encoding="utf-8") as f:
        aims = f.read().splitlines()
    for line in aims:
        fields = line.split("\t")
        if len(fields) == 5 and not line.startswith("#") and fields[1] not in built:
            with open(os.path.join(out, fields[1] + ".status"), "w", encoding="utf-8") as f:
                f.write(f"{fields[1]} is not built\n")

    for title, script, target, arguments, areas in scripts(build):
        print(f"== {title}", flush=True)
        if not os.path.exists(target):
            why = f"{os.path.basename(target)} is not built"
        else:
            why = run([sys.executable, os.path.join(HERE, script), target, *arguments], SCRIPT_TIMEOUT, env)
        if why:
            print(f"{script}: {why}", flush=True)
        for area in sorted(set(areas) - reported_areas(results)):
            bench_results.not_run(area, summary.AREAS[area], f"{script}: {why or 'reported nothing'}")
    print(flush=True)
    return summary.main(out)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
