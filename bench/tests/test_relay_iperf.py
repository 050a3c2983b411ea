"""How the relay bench reads iperf3: a test the server refused as busy is run again, and a run
that never gives a figure reads as no figure rather than a number."""
import json
import math
import os
import sys
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import relay_end_to_end  # noqa: E402

BUSY = json.dumps({"error": "the server is busy running a test. try again later"})
FIGURE = json.dumps({"end": {"sum_received": {"bits_per_second": 2e6}}})


class World:
    app = "app"

    def __init__(self, answers):
        self.answers, self.calls = list(answers), 0

    def run_in(self, namespace, *args, timeout=None):
        self.calls += 1
        return mock.Mock(stdout=self.answers.pop(0) if self.answers else BUSY)


class IperfTest(unittest.TestCase):
    def test_reading(self):
        nan = float("nan")
        cases = [  # (what each run prints, Mbit/s read, runs made)
            ([BUSY, BUSY, FIGURE], 2.0, 3),
            ([FIGURE], 2.0, 1),
            ([], nan, 20),  # refused every time
            (["iperf3: error - unable to connect"], nan, 1),
            ([json.dumps({"error": "unable to send control message"})], nan, 1),
        ]
        for answers, expected, runs in cases:
            with self.subTest(answers=answers[:1]), mock.patch.object(relay_end_to_end.time, "sleep"):
                world = World(answers)
                figure = relay_end_to_end.iperf(world, "198.18.0.1", 5201, 1)
                self.assertEqual(world.calls, runs)
                if math.isnan(expected):
                    self.assertTrue(math.isnan(figure))
                else:
                    self.assertEqual(figure, expected)


if __name__ == "__main__":
    unittest.main()
