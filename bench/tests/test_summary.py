"""The summary table of scripts/bench: aims read from Google Benchmark JSON with their units,
and whatever failed or never ran shown as "not run" without stopping the table."""
import json
import os
import shutil
import stat
import sys
import tempfile
import unittest
from contextlib import redirect_stdout
from io import StringIO

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import bench_results  # noqa: E402
import run_all  # noqa: E402
import summary  # noqa: E402


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class SummaryTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tardigon-bench-summary-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.aims = os.path.join(self.folder, "aims.tsv")

    def rows(self, *aims):
        write(self.aims, "# comment\n" + "".join("\t".join(a) + "\n" for a in aims))
        return {r["name"]: r for r in summary.table_rows(self.folder, self.aims)}

    def test_google_benchmark_figures_against_their_limits(self):
        write(os.path.join(self.folder, "UIBench.json"), json.dumps({"benchmarks": [
            {"name": "search", "run_type": "iteration", "real_time": 20000.0, "cpu_time": 9000.0,
             "time_unit": "us"},
            {"name": "paint", "run_type": "iteration", "real_time": 4.0, "time_unit": "ms",
             "rate": 9.0},
            {"name": "paint_median", "run_name": "paint", "run_type": "aggregate",
             "aggregate_name": "median", "real_time": 30.0, "time_unit": "ms", "rate": 2.5e6},
            {"name": "broken", "run_type": "iteration", "error_occurred": True,
             "error_message": "no display"},
        ]}))
        cases = [  # (value, limit, figure, met)
            ("real_time", "<=16ms", "20.0 ms", False),   # microseconds read as milliseconds
            ("cpu_time", "<=16ms", "9.00 ms", True),
            ("real_time", "<25000us", "20000 us", True),
        ]
        for field, limit, figure, met in cases:
            with self.subTest(field=field, limit=limit):
                row = self.rows(("Inspector: search", "UIBench", "search", field, limit))["Inspector: search"]
                self.assertEqual((row.get("figure"), row.get("met")), (figure, met))
        rows = self.rows(("Inspector: paint", "UIBench", "paint", "real_time", "<=16ms"),
                         ("Inspector: rate", "UIBench", "paint", "rate", ">=1e6/s"),
                         ("Inspector: gone", "UIBench", "renamed", "real_time", "<=1s"),
                         ("Inspector: broken", "UIBench", "broken", "real_time", "<=1s"),
                         ("Inspector: no counter", "UIBench", "search", "bytes", "<=1"),
                         ("Inspector: typo", "UIBench", "search", "real_time"))
        self.assertEqual((rows["Inspector: paint"]["figure"], rows["Inspector: paint"]["met"]), ("30.0 ms", False),
                         "the median of repetitions is the figure")
        self.assertEqual((rows["Inspector: rate"]["figure"], rows["Inspector: rate"]["aim"]), ("2.5e+06/s", "≥ 1e+06/s"))
        self.assertEqual(rows["Inspector: gone"]["not_run"], "UIBench has no benchmark named renamed")
        self.assertEqual(rows["Inspector: broken"]["not_run"], "no display")
        self.assertEqual(rows["Inspector: no counter"]["not_run"], "search reports no bytes")
        self.assertIn("aims.tsv line 7", rows)

    def test_what_did_not_run_says_why_and_every_area_has_a_row(self):
        write(os.path.join(self.folder, "Crashed.status"), "Crashed ended by SIGSEGV\n")
        write(os.path.join(self.folder, "Garbled.json"), "{")
        results = os.path.join(self.folder, summary.RESULTS_FILE)
        os.environ["TARDIGON_BENCH_RESULTS"] = results
        try:
            bench_results.record("Probe: true", "+0.4 ms", "+1 ms", True)
            bench_results.not_run("Relay", ">= 0.8", "need root")
            bench_results.record("Extra: something new", "3", "<= 4")
        finally:
            del os.environ["TARDIGON_BENCH_RESULTS"]
        with open(results, "a", encoding="utf-8") as f:
            f.write("not json\n")
        by_name = self.rows(("Connection list: update", "Crashed", "BM_Update", "real_time", "<=16ms"),
                            ("Connection list: search", "Garbled", "BM_Search", "real_time", "<=16ms"),
                            ("Connection list: other", "Absent", "BM_Other", "real_time", "<=16ms"))
        self.assertEqual(by_name["Connection list: update"]["not_run"], "Crashed ended by SIGSEGV")
        self.assertEqual(by_name["Connection list: search"]["not_run"], "Garbled's results do not parse")
        self.assertEqual(by_name["Connection list: other"]["not_run"], "Absent wrote no results")
        self.assertEqual(by_name["Relay"]["not_run"], "need root")
        self.assertEqual(by_name["Idle CPU"]["not_run"], "nothing measured it")
        self.assertEqual(by_name["results.jsonl line 4"]["not_run"], "unreadable result line")
        names = [r["name"] for r in summary.table_rows(self.folder, self.aims)]
        self.assertLess(names.index("Relay"), names.index("Probe: true"))
        self.assertEqual(names[-2:], ["Extra: something new", "results.jsonl line 4"])
        self.assertIn("| Probe: true ", summary.format_table(summary.table_rows(self.folder, self.aims)))

    def test_a_run_whose_benchmarks_fail_or_are_missing_still_prints_the_table(self):
        build = os.path.join(self.folder, "build")
        os.makedirs(os.path.join(build, "bench"))
        failing = os.path.join(build, "bench", "FailingBench")
        write(failing, "#!/bin/sh\nexit 3\n")
        os.chmod(failing, os.stat(failing).st_mode | stat.S_IEXEC)
        write(self.aims, "Inspector: open\tFailingBench\topen\treal_time\t<=50ms\n"
                         "Inspector: search\tNeverBuiltBench\tsearch\treal_time\t<=50ms\n")
        saved = summary.AIMS_FILE
        summary.AIMS_FILE = self.aims
        output = StringIO()
        try:
            with redirect_stdout(output):
                self.assertEqual(run_all.main(build, []), 0)
        finally:
            summary.AIMS_FILE = saved
        table = output.getvalue().split("== every speed aim beside its figure")[1]
        self.assertIn("not run: FailingBench exited with 3", table)
        self.assertIn("not run: NeverBuiltBench is not built", table)
        self.assertIn("not run: probe_cost.py: ZRNetworkProbe.so is not built", table)
        self.assertIn("| Admission ", table)
        self.assertIn("not run: relay_end_to_end.py: com.orvendal.Tardigon.ProxyExtension is not built", table)


if __name__ == "__main__":
    unittest.main()
