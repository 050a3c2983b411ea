"""scripts/run where it starts the extension daemon itself (root, no polkit agent): its wait for
the daemon ends as soon as the daemon has ended, or by the clock; then the application runs, and
the daemon ends with it, also when the script is sent SIGTERM.

scripts/run is sourced, which defines its functions only; stand-ins play the daemon and the
application and write down what happened to them."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "run")

# Stays until told to stop, never listening; writes down the signal that ended it.
LINGERING_DAEMON = """#!/bin/sh
trap 'echo stopped >"$OUT/daemon"; exit 0' TERM
echo "$*" >"$OUT/daemon-arguments"
while :; do sleep 0.05; done
"""
# Ends at once, as a daemon does that finds another one on the socket.
ENDING_DAEMON = """#!/bin/sh
exit 1
"""
APP = """#!/bin/sh
echo "$*" >"$OUT/app"
exit 3
"""
# Runs until SIGTERM, as the application does until Quit.
LASTING_APP = """#!/bin/sh
trap 'echo stopped >"$OUT/app"; exit 0' TERM
echo started >"$OUT/app"
while :; do sleep 0.05; done
"""


class RunWithDaemonTest(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="tardigon-run-")
        self.addCleanup(shutil.rmtree, self.out, ignore_errors=True)

    def stand_in(self, name, text):
        path = os.path.join(self.out, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def read(self, name):
        try:
            with open(os.path.join(self.out, name), encoding="utf-8") as f:
                return f.read().strip()
        except FileNotFoundError:
            return None

    def start(self, daemon, app, wait_seconds):
        """scripts/run's run_with_daemon for uid 1501, the app given one argument."""
        script = ('source "$1"; daemon="$2" app="$3" socket="$4" daemon_wait="$5"; '
                  'run_with_daemon 1501 --shown')
        return subprocess.Popen(
            ["bash", "-c", script, "bash", RUN, self.stand_in("daemon", daemon),
             self.stand_in("app", app), os.path.join(self.out, "control.sock"), str(wait_seconds)],
            env=dict(os.environ, OUT=self.out), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish(self, process, limit):
        try:
            out, err = process.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self.fail(f"scripts/run did not end within {limit} s")
        return process.returncode, err

    def test_a_daemon_that_ended_is_not_waited_for(self):
        # Waiting out its bound of 10 minutes would overrun the limit here by far.
        process = self.start(ENDING_DAEMON, APP, 600)
        status, err = self.finish(process, 60)
        self.assertEqual(status, 3, err)
        self.assertEqual(self.read("app"), "--shown")

    def test_a_daemon_that_never_listens_is_waited_for_by_the_clock_then_stopped(self):
        started = time.monotonic()
        process = self.start(LINGERING_DAEMON, APP, 1)
        status, err = self.finish(process, 60)
        self.assertGreaterEqual(time.monotonic() - started, 1)
        self.assertEqual(status, 3, err)
        self.assertEqual(self.read("app"), "--shown")
        self.assertEqual(self.read("daemon-arguments"), "--allow-uid 1501")
        self.assertEqual(self.read("daemon"), "stopped")

    def test_sigterm_ends_the_application_then_the_daemon(self):
        process = self.start(LINGERING_DAEMON, LASTING_APP, 1)
        deadline = time.monotonic() + 60
        while self.read("app") != "started" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.read("app"), "started")
        process.send_signal(signal.SIGTERM)
        status, err = self.finish(process, 60)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.read("app"), "stopped")
        self.assertEqual(self.read("daemon"), "stopped")


if __name__ == "__main__":
    unittest.main()
