"""scripts/run where it starts the extension daemon itself (root, no polkit agent): its wait for
the daemon ends as soon as the daemon has ended, or by the clock; then the application runs, and
the daemon ends with it, also when the script is sent SIGTERM, loses its terminal or is killed;
and nothing of the daemon stays in the system's folders.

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
# As the real daemon: takes its state folder and control socket from --state-dir and
# --control-socket (else the system's folders, here under $SYSTEM), makes both folders, saves its
# configuration, listens beside a lock file, and on SIGTERM or SIGHUP removes the socket and the
# lock after a moment (the real one first takes its interception down).
LISTENING_DAEMON = """#!/usr/bin/env python3
import os, signal, socket, sys, time
arguments = sys.argv[1:]
def option(name, default):
    return arguments[arguments.index(name) + 1] if name in arguments else default
state = option("--state-dir", os.environ["SYSTEM"] + "/var/lib/tardigon")
path = option("--control-socket", os.environ["SYSTEM"] + "/run/tardigon/control.sock")
os.makedirs(state, 0o700, exist_ok=True)
os.makedirs(os.path.dirname(path), exist_ok=True)
open(os.path.join(state, "proxy-manager.json"), "w").write("{}")
open(path + ".lock", "w").close()
listener = socket.socket(socket.AF_UNIX)
listener.bind(path)
listener.listen()
def stop(*_):
    time.sleep(0.3)
    os.unlink(path)
    os.unlink(path + ".lock")
    open(os.path.join(os.environ["OUT"], "daemon"), "w").write("stopped")
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGHUP, stop)
while True:
    signal.pause()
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
        # Beside, not in, the folder of what the stand-ins write down: "daemon" and "app" there
        # are their notes.
        folder = os.path.join(self.out, "programs")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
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

    def start(self, daemon, app, wait_seconds, system=None):
        """scripts/run's run_with_daemon for uid 1501, the app given one argument; the daemon's
        socket in the system's /run/tardigon (under system), its state under self.out/build."""
        system = system or os.path.join(self.out, "system")
        build = os.path.join(self.out, "build")
        os.makedirs(build, exist_ok=True)
        script = ('source "$1"; daemon="$2" app="$3" socket="$4" daemon_wait="$5" '
                  'state_parent="$6"; run_with_daemon 1501 --shown')
        # Output goes to a file, not a pipe: a pipe would stay open while anything the script
        # started outlives it.
        with open(os.path.join(self.out, "err"), "w") as err:
            return subprocess.Popen(
                ["bash", "-c", script, "bash", RUN, self.stand_in("daemon", daemon),
                 self.stand_in("app", app), os.path.join(system, "run/tardigon/control.sock"),
                 str(wait_seconds), build],
                env=dict(os.environ, OUT=self.out, SYSTEM=system), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)

    def wait_for(self, name, text):
        deadline = time.monotonic() + 60
        while self.read(name) != text and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.read(name), text)

    @staticmethod
    def wait_until(check):
        deadline = time.monotonic() + 60
        while not check() and time.monotonic() < deadline:
            time.sleep(0.05)

    @staticmethod
    def kill_group(group):
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass

    @staticmethod
    def tree(top):
        """Every path under top, relative to it."""
        found = set()
        for folder, folders, files in os.walk(top):
            for name in folders + files:
                found.add(os.path.relpath(os.path.join(folder, name), top))
        return found

    def finish(self, process, limit):
        try:
            process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            self.fail(f"scripts/run did not end within {limit} s")
        return process.returncode, self.read("err")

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
        self.assertEqual(self.read("daemon-arguments").split()[:2], ["--allow-uid", "1501"])
        self.assertEqual(self.read("daemon"), "stopped")

    def test_sigterm_ends_the_application_then_the_daemon(self):
        process = self.start(LINGERING_DAEMON, LASTING_APP, 1)
        self.wait_for("app", "started")
        process.send_signal(signal.SIGTERM)
        status, err = self.finish(process, 60)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.read("app"), "stopped")
        self.assertEqual(self.read("daemon"), "stopped")

    def test_nothing_of_the_daemon_stays_in_the_system_folders(self):
        # Quit; SIGTERM to the script; Ctrl+C (SIGINT to the whole foreground group); a closed
        # terminal (SIGHUP to the whole group, twice); SIGHUP to the script alone; SIGKILL to the
        # script, after which the application, the daemon and its folders go too.
        endings = {"quit": 3, "sigterm": 0, "ctrl+c": 0, "hangup": None,
                   "sighup": 0, "sigkill": -signal.SIGKILL}
        for ending, expected_status in endings.items():
            with self.subTest(ending):
                for note in ("daemon", "app"):
                    if os.path.exists(os.path.join(self.out, note)):
                        os.unlink(os.path.join(self.out, note))
                system = os.path.join(self.out, ending)
                os.makedirs(os.path.join(system, "run"))
                os.makedirs(os.path.join(system, "var/lib"))
                before = self.tree(system)
                process = self.start(LISTENING_DAEMON, APP if ending == "quit" else LASTING_APP,
                                     600, system)
                self.addCleanup(self.kill_group, process.pid)
                if ending != "quit":
                    self.wait_for("app", "started")
                    self.assertTrue(os.path.exists(os.path.join(system, "run/tardigon")))
                    if ending == "ctrl+c":
                        os.killpg(process.pid, signal.SIGINT)
                    elif ending == "hangup":
                        # The kernel's, then the terminal's shell's to its jobs: the second
                        # comes while the script ends the daemon.
                        os.killpg(process.pid, signal.SIGHUP)
                        time.sleep(0.1)
                        os.killpg(process.pid, signal.SIGHUP)
                    else:
                        process.send_signal({"sigterm": signal.SIGTERM, "sighup": signal.SIGHUP,
                                             "sigkill": signal.SIGKILL}[ending])
                status, err = self.finish(process, 60)
                if expected_status is not None:
                    self.assertEqual(status, expected_status, err)
                if ending == "sigkill":
                    # Nothing is left to end the application and the daemon but the kernel.
                    self.wait_for("app", "stopped")
                    self.wait_for("daemon", "stopped")
                    self.wait_until(lambda: self.tree(system) == before)
                    self.wait_until(lambda: not self.tree(os.path.join(self.out, "build")))
                self.assertEqual(self.read("daemon"), "stopped")
                self.assertEqual(self.tree(system), before)
                self.assertEqual(self.tree(os.path.join(self.out, "build")), set())
                self.kill_group(process.pid)

    def test_a_socket_folder_that_was_there_stays_with_what_others_put_there(self):
        system = os.path.join(self.out, "system")
        os.makedirs(os.path.join(system, "run/tardigon"))
        with open(os.path.join(system, "run/tardigon/extension.pid"), "w") as f:
            f.write("1\n")
        process = self.start(LISTENING_DAEMON, APP, 600, system)
        status, err = self.finish(process, 60)
        self.assertEqual(status, 3, err)
        self.assertEqual(self.read("daemon"), "stopped")
        self.assertEqual(os.listdir(os.path.join(system, "run/tardigon")), ["extension.pid"])


# The build's stand-in: configuring writes build.ninja; building, where $LONG_BUILD is set,
# starts a "compiler" that runs until it is ended, as a long compile does, and waits for it.
CMAKE = """#!/bin/sh
if [ "$1" != --build ]; then
  mkdir -p build/release && : >build/release/build.ninja
  exit 0
fi
[ -n "$LONG_BUILD" ] || exit 0
sleep 600 &
echo $! >"$OUT/compiler"
echo $$ >"$OUT/cmake"
wait
"""
# Writes down its arguments and ends at once, so that the script does not wait for it to listen.
NOTING_DAEMON = """#!/bin/sh
echo "$*" >"$OUT/daemon-arguments"
exit 1
"""


class TopLevelTest(unittest.TestCase):
    """scripts/run run whole, as a user starts it, from a copy of the source tree whose setup,
    build and programs are stand-ins."""

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="tardigon-run-top-")
        self.addCleanup(shutil.rmtree, self.out, ignore_errors=True)
        self.tree = os.path.join(self.out, "tree")
        self.bin = os.path.join(self.out, "bin")
        shutil.copy(RUN, self.write("tree/scripts/run", ""))
        self.write("tree/scripts/setup", "#!/bin/sh\nexit 0\n")
        self.write("tree/scripts/register-links", "#!/bin/sh\nexit 0\n")
        self.write("tree/build/release/Tardigon/app/Tardigon", APP)
        self.write("tree/build/release/proxy-extension/com.orvendal.Tardigon.ProxyExtension",
                   NOTING_DAEMON)
        self.write("bin/cmake", CMAKE)
        # No polkit agent runs, whatever this machine runs.
        self.write("bin/pgrep", "#!/bin/sh\nexit 1\n")

    def write(self, name, text):
        path = os.path.join(self.out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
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

    def start(self, command, environment):
        with open(os.path.join(self.out, "err"), "w") as err:
            return subprocess.Popen(
                command + [os.path.join(self.tree, "scripts/run"), "--shown"],
                env=dict(os.environ, OUT=self.out, PATH=self.bin + ":" + os.environ["PATH"],
                         **environment),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                start_new_session=True)

    def finish(self, process):
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            self.fail("scripts/run did not end within 60 s")
        return process.returncode

    def test_under_sudo_the_daemon_serves_root(self):
        # The root application's own user, not the one who ran sudo: a daemon for uid 1501 would
        # shape only that user's programs, and refuse the application as another user's.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare")
        # A network namespace of its own: no daemon of this machine listens on its control socket.
        process = self.start(["unshare", "--net", "bash"],
                             {"SUDO_UID": "1501", "SUDO_GID": "1501", "SUDO_USER": "someone",
                              "SUDO_COMMAND": "/usr/bin/bash scripts/run", "HOME": "/root"})
        self.assertEqual(self.finish(process), 3, self.read("err"))
        self.assertEqual(self.read("app"), "--shown")
        arguments = (self.read("daemon-arguments") or "").split()
        self.assertEqual(arguments[:2], ["--allow-uid", "0"], self.read("err"))

    def test_a_closed_terminal_during_the_build_ends_the_build(self):
        process = self.start(["bash"], {"LONG_BUILD": "1"})
        deadline = time.monotonic() + 60
        while self.read("compiler") is None and time.monotonic() < deadline:
            time.sleep(0.05)
        pids = [int(self.read(name)) for name in ("cmake", "compiler")]
        self.addCleanup(self.kill, pids)
        # The terminal's SIGHUP goes to its foreground group, which the build step is not in.
        os.killpg(process.pid, signal.SIGHUP)
        self.assertEqual(self.finish(process), 129, self.read("err"))
        deadline = time.monotonic() + 60
        while any(self.alive(pid) for pid in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([pid for pid in pids if self.alive(pid)], [])
        self.assertIsNone(self.read("app"))

    @staticmethod
    def alive(pid):
        # A zombie has ended: only its parent has yet to read its status.
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    @staticmethod
    def kill(pids):
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


if __name__ == "__main__":
    unittest.main()
