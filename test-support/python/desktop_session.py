"""A desktop where a screen-reader user meets Tardigon, for scenario scripts in endtoend/desktop/:
Xvfb with the openbox window manager, a private session D-Bus, the accessibility bus and its
registry started before the application, the real Tardigon with its AT-SPI bridge on, and a
listener that hears what a reader hears (atspi_listener.py). Keys go through the X server as a
keyboard's do, to the window that has the input focus.

The application listens on the fixed automation port, so the session runs in a network and mount
namespace of its own (a tmpfs on /run hides the machine's daemon and system bus). A scenario file:

    from desktop_session import check, run_scenarios

    def first_arrow(d):
        check(d.add_rule("--app", "com.example.shop", "--simulator", "booted"), "a rule")
        check(d.tab_to("Rules") is not None, "Tab reaches the rule list")
        moment = d.key("Down")
        check(d.hears_only(moment, "Shop", role="list item"), "...")

    if __name__ == "__main__":
        sys.exit(run_scenarios(__file__, [first_arrow]))

A file added to endtoend/desktop/ is a test of its own (DesktopReader.<file name>) once CMake runs
again. run_scenarios skips (status 77, the reason printed) when something the desktop needs is
missing. One launch serves every scenario of a file, in order: each gets the main window
activated, with the keys where the one before left them. The simulator has one booted iPhone 15
holding "Shop" (com.example.shop); onboarding is done and automation on; no daemon runs.
"""
import json
import os
import plistlib
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from tardigon_netns import (SKIP, check, failures, private_display_sockets,  # noqa: E402,F401
                            stop_process, wait_until)

SHELL_TOOL = os.path.join(SOURCE, "Tardigon", "resources", "tardigon")
FAKE_XCRUN = os.path.join(SOURCE, "test-support", "fakes", "xcrun")
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
REGISTRY = "/usr/libexec/at-spi2-registryd"
LISTENER = os.path.join(HERE, "atspi_listener.py")
TOOLS = ("Xvfb", "openbox", "dbus-daemon", "xdotool", "xprop", "unshare", "ip", "curl")
# Events a reader does not speak by themselves, left out of what a failed check prints.
QUIET = ("object:state-changed:showing", "object:property-change:accessible-name",
         "object:property-change:accessible-description")
# A file's whole run, below the test's own time limit so that what it printed is kept.
INSIDE_SECONDS = 540
# Once this long passes without a new focus event, the last one has been read at +700 ms.
SETTLE_SECONDS = 0.9

SHOP_UDID = "A1B2C3D4-0000-4000-8000-000000000001"
HELPER = "tardigon-privileged-helper"


def answer(*command, env, seconds=10):
    """A short command's result, or None when it did not end within `seconds` (a display that
    accepts connections and never answers)."""
    try:
        return subprocess.run(command, env=env, capture_output=True, text=True, timeout=seconds)
    except subprocess.TimeoutExpired:
        return None


def wm_running(env):
    result = answer("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", env=env)
    return result is not None and "_NET_SUPPORTING_WM_CHECK(WINDOW)" in result.stdout


def atspi_python():
    """A Python that can load the Atspi bindings: this one, or the system's."""
    probe = "import gi; gi.require_version('Atspi', '2.0'); from gi.repository import Atspi"
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run((python, "-c", probe),
                                                     capture_output=True).returncode == 0:
            return python
    return None


def missing():
    """Why this machine cannot hold the desktop, or None."""
    if os.geteuid() != 0:
        return "the desktop needs root to make its own network namespace"
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/setup test)"
    for program in (BUS_LAUNCHER, REGISTRY):
        if not os.access(program, os.X_OK):
            return f"{program} is missing (at-spi2-core)"
    if atspi_python() is None:
        return "no Python with gi and the Atspi typelib (python3-gi, gir1.2-atspi-2.0)"
    probe = subprocess.run(("unshare", "--net", "--mount", "true"), capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot make network and mount namespaces here ({probe.stderr.strip()})"
    return None


class Listener:
    """The events atspi_listener.py reports, gathered as they come."""

    def __init__(self, process):
        self.process = process
        self.events = []  # event records, in order of arrival
        self.reads = {}   # event number -> {after: read record}
        self.lock = threading.Lock()
        self.ready = threading.Event()
        threading.Thread(target=self._gather, daemon=True).start()

    def _gather(self):
        for line in self.process.stdout:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                if "event" in record:
                    self.events.append(record)
                elif "read" in record:
                    self.reads.setdefault(record["read"], {})[record["after"]] = record
                elif record.get("ready"):
                    self.ready.set()

    def since(self, moment, kind=None):
        with self.lock:
            return [e for e in self.events if e["t"] >= moment and (kind is None or kind(e))]

    def focus_events(self, moment):
        return self.since(moment, is_focus)

    def read_of(self, event, after):
        with self.lock:
            return self.reads.get(event["event"], {}).get(after)


def is_focus(event):
    return event["type"].startswith("focus") or (
        event["type"].startswith("object:state-changed:focused") and event["detail1"] == 1)


def describe(read):
    if not read:
        return "(not read)"
    if "error" in read:
        return f"(gone: {read['error']})"
    return f"{read['role']} {read['name']!r} [{','.join(read['states'])}]"


class Desktop:
    """The running session; scenarios drive it through these methods."""

    def __init__(self, work, application, asks_to_install=False, onboarded=True):
        self.work, self.application = work, application
        self.asks_to_install = asks_to_install
        self.onboarded = onboarded
        self.processes = []
        home = os.path.join(work, "home")
        self.home = home
        for folder in ("config/tardigon", "runtime", "data", "cache", "bin", "simulator"):
            os.makedirs(os.path.join(home, folder), exist_ok=True)
        os.chmod(os.path.join(home, "runtime"), 0o700)
        self.bin = os.path.join(home, "bin")
        self.pkexec_calls = os.path.join(home, "pkexec-calls")
        self.pkexec_answer = os.path.join(home, "pkexec-answer")
        self.helper_calls = os.path.join(home, "helper-calls")
        self.env = {
            "HOME": home, "USER": "root", "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            # As root the application would install the extension rather than ask pkexec.
            "TARDIGON_INSTALL_THROUGH_PKEXEC": "1",
            # Qt's AT-SPI bridge on from the start, as with a screen reader running at login.
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        }
        if asks_to_install:
            # As root the application asks before it installs anything: its own question.
            del self.env["TARDIGON_INSTALL_THROUGH_PKEXEC"]
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "QT_LOGGING_RULES"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.defaults = os.path.join(home, "config", "tardigon", "com.orvendal.Tardigon.json")
        self.listener = None
        self.app = None

    # ---- setting up -----------------------------------------------------------------------

    def write_stand_ins(self):
        # pkexec records its arguments and answers as answer_pkexec() last said: by default it
        # refuses at once, as when the user dismisses the prompt.
        self.answer_pkexec()
        with open(os.path.join(self.bin, "pkexec"), "w") as f:
            f.write("#!/bin/sh\n"
                    f"printf '%s\\n' \"$*\" >> '{self.pkexec_calls}'\n"
                    f". '{self.pkexec_answer}'\n"
                    "sleep \"$DELAY\"\n"
                    "[ -n \"$MESSAGE\" ] && printf '%s\\n' \"$MESSAGE\" >&2\n"
                    "exit \"$STATUS\"\n")
        os.chmod(os.path.join(self.bin, "pkexec"), 0o755)
        # The fake xcrun over one booted iPhone 15 holding the app "Shop".
        os.symlink(FAKE_XCRUN, os.path.join(self.bin, "xcrun"))
        data = os.path.join(self.home, "simulator", SHOP_UDID, "data")
        bundle = os.path.join(data, "Containers", "Bundle", "Application", "1", "Shop.app")
        os.makedirs(bundle)
        with open(os.path.join(bundle, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.example.shop", "CFBundleName": "Shop"}, f)
        device = {"udid": SHOP_UDID, "name": "iPhone 15", "state": "Booted", "dataPath": data,
                  "isAvailable": True}
        with open(os.path.join(self.bin, "xcrun-state.json"), "w") as f:
            json.dump({"devices": {"com.apple.CoreSimulator.SimRuntime.iOS-17-2": [device]}}, f)
        with open(self.defaults, "w") as f:
            json.dump({"OnboardingCompleted": self.onboarded, "AutomationEnabled": True}, f)
        if self.asks_to_install:
            self.replace_helper()

    def replace_helper(self):
        """The privileged helper the application finds beside itself, as root run without pkexec:
        a stand-in, mounted over it in this mount namespace, that records its arguments and
        installs nothing."""
        stand_in = os.path.join(self.bin, "helper-stand-in")
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\n"
                    f"printf '%s\\n' \"$*\" >> '{self.helper_calls}'\n"
                    "echo 'The stand-in helper installs nothing.' >&2\n"
                    "exit 1\n")
        os.chmod(stand_in, 0o755)
        folder = os.path.dirname(self.application)
        # Where the application looks for it (Bundle::pathForAuxiliaryExecutable).
        for candidate in (os.path.join(folder, HELPER),
                          os.path.join(os.path.dirname(folder), "helper", HELPER),
                          os.path.join(os.path.dirname(folder), "libexec", "tardigon", HELPER)):
            if os.path.exists(candidate):
                subprocess.run(("mount", "--bind", stand_in, candidate), check=True)

    def helper_arguments(self):
        """The arguments of each run of the helper as root so far, one text per run."""
        try:
            with open(self.helper_calls) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def answer_pkexec(self, status=126, delay=0, message=""):
        """How the pkexec stand-in answers from now on: its status after `delay` seconds, and
        `message` on its standard error ("No authentication agent found." with status 127)."""
        with open(self.pkexec_answer, "w") as f:
            f.write(f"STATUS={int(status)}\nDELAY={float(delay)}\nMESSAGE={shlex.quote(message)}\n")

    def pkexec_arguments(self):
        """The arguments of each pkexec call so far, one text per call."""
        try:
            with open(self.pkexec_calls) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def spawn(self, name, *command, **kwargs):
        log = open(os.path.join(self.work, name + ".log"), "w")
        kwargs.setdefault("stdout", log)
        process = subprocess.Popen(command, env=self.env, stderr=log, **kwargs)
        self.processes.append((name, process))
        return process

    def log(self, name, size=6000):
        try:
            with open(os.path.join(self.work, name + ".log"), errors="replace") as f:
                return f.read()[-size:]
        except OSError:
            return ""

    def start_display(self, attempts=3):
        """Xvfb and openbox on it. Started again when the display does not answer or openbox
        cannot take it: seen once in many runs on a busy machine, with no trace in their logs."""
        for attempt in range(attempts):
            read, write = os.pipe()
            xvfb = self.spawn("xvfb", "Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
                              "-screen", "0", "1280x800x24", pass_fds=(write,))
            os.close(write)
            with os.fdopen(read) as displays:
                ready = select.select([displays], [], [], 30)[0]
                number = displays.readline().strip() if ready else ""
            self.env["DISPLAY"] = ":" + number
            answers = bool(number) and wait_until(
                lambda: (answer("xprop", "-root", env=self.env) or subprocess.CompletedProcess(
                    (), 1)).returncode == 0, 20)
            openbox = None
            if answers:
                openbox = self.spawn("openbox", "openbox", "--sm-disable")
                if wait_until(lambda: wm_running(self.env) or openbox.poll() is not None, 30) \
                        and openbox.poll() is None:
                    print(f"the desktop runs on Xvfb {self.env['DISPLAY']} under openbox",
                          flush=True)
                    return
            print(f"      the display {self.env['DISPLAY']} (attempt {attempt + 1}) failed: "
                  f"Xvfb: {self.log('xvfb', 600)!r}; openbox: {self.log('openbox', 600)!r}",
                  flush=True)
            for process in (openbox, xvfb):
                if process:
                    stop_process(process, 10)
        raise RuntimeError("no display with a window manager could be started")

    def start_buses(self):
        address = "unix:path=" + os.path.join(self.env["XDG_RUNTIME_DIR"], "bus")
        self.spawn("session-bus", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                   "--address=" + address)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        if not wait_until(lambda: os.path.exists(address[len("unix:path="):]), 30):
            raise RuntimeError("the session bus did not start: " + self.log("session-bus"))
        # The accessibility bus and its registry, before the application, as at a login.
        self.spawn("a11y-bus", BUS_LAUNCHER, "--launch-immediately")
        python = atspi_python()
        probe = ("import gi; gi.require_version('Atspi', '2.0'); from gi.repository import Atspi;"
                 "Atspi.init(); print(Atspi.get_desktop(0).get_name())")
        self.spawn("registry", REGISTRY)
        if not wait_until(lambda: (answer(python, "-c", probe, env=self.env, seconds=30)
                                   or subprocess.CompletedProcess((), 1)).returncode == 0, 30):
            raise RuntimeError("the accessibility registry did not answer: "
                               + self.log("a11y-bus") + self.log("registry"))
        listener = subprocess.Popen((python, "-u", LISTENER), env=self.env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=open(
                                        os.path.join(self.work, "listener.log"), "w"), text=True)
        self.processes.append(("listener", listener))
        self.listener = Listener(listener)
        if not self.listener.ready.wait(30):
            raise RuntimeError("the listener did not start: " + self.log("listener"))

    def start_application(self):
        # Started after the listener: what the first window says at launch is heard too.
        self.launched = time.monotonic()
        self.app = self.spawn("application", self.application)
        if not wait_until(lambda: self.tool("status")[0] == 0 or self.app.poll() is not None, 120):
            raise RuntimeError("the application's automation server never answered: "
                               + self.log("application"))
        if self.app.poll() is not None:
            raise RuntimeError("the application ended: " + self.log("application"))
        if not self.onboarded:
            # A first launch opens the welcome window, with the keys on Continue.
            if not wait_until(lambda: self.window_named("Welcome to Tardigon"), 60):
                raise RuntimeError("the welcome window never showed: " + self.log("application"))
        elif not wait_until(self.main_window, 60):
            raise RuntimeError("the main window never showed: " + self.log("application"))
        if not self.asks_to_install and self.onboarded:
            # The question at launch keeps the keys: the first scenario meets it as it came.
            self.focus_main_window()
        if not wait_until(lambda: self.listener.since(0, lambda e: e["source"].get("app") == "Tardigon"),
                          30):
            raise RuntimeError("the application's bridge never reached the accessibility bus")

    def stop(self):
        for _, process in reversed(self.processes):
            if process.stdin:
                try:
                    process.stdin.close()
                except OSError:
                    pass
            stop_process(process, 20)

    # ---- driving ----------------------------------------------------------------------------

    def add_rule(self, *arguments):
        """A rule set through automation; whether the application saved it (without the daemon
        it says so and that nothing is throttled yet)."""
        code, output = self.tool("set", *arguments)
        return code == 0 or '"extension_not_ready"' in output

    def tool(self, *arguments):
        """The shell tool, as automation: its status and output."""
        result = subprocess.run(("bash", SHELL_TOOL) + arguments, env=self.env,
                                capture_output=True, text=True, timeout=60)
        return result.returncode, result.stdout + result.stderr

    def x(self, *arguments, timeout=20):
        return subprocess.run(("xdotool",) + arguments, env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def window_named(self, name):
        found = self.x("search", "--onlyvisible", "--name", "^" + name + "$").stdout.split()
        return found[-1] if found else None

    def main_window(self):
        found = self.x("search", "--onlyvisible", "--name", "^Tardigon$").stdout.split()
        return found[-1] if found else None

    def focus_main_window(self):
        window = self.main_window()
        if window:
            self.x("windowactivate", "--sync", window)
        return window

    def active_window_name(self):
        return self.x("getactivewindow", "getwindowname").stdout.strip()

    def tab_to(self, name, key="Tab", presses=25):
        """Presses `key` until a reader hears `name` (an object, or the list or table holding the
        current row the focus report names); the moment before the last press, or None."""
        for _ in range(presses):
            moment = self.key(key)
            # Each press moves the keys: its report is waited for, as a busy machine can send it
            # later than the settling pause.
            self.first_focus(moment, 10)
            self.settle(moment)
            heard = self.listener.focus_events(moment)
            if heard and name in (heard[-1]["source"].get("name"), heard[-1]["source"].get("parent")):
                if os.environ.get("DESKTOP_VERBOSE"):
                    print("      " + key + ": " + "; ".join(
                        f"{e['type']} {describe(e['source'])}" for e in heard), flush=True)
                return moment
        self.print_lead_up(time.monotonic(), seconds=10)
        return None

    def key(self, *keys, delay_ms=60):
        """Presses keys as a keyboard does, through the X server to the focused window; returns
        the moment just before the first, for the checks of what followed."""
        moment = time.monotonic()
        self.x("key", "--delay", str(delay_ms), *keys)
        return moment

    def press(self, *keys):
        """Presses keys that move the keys (a report follows), and waits until what they caused
        has been read: the moment before them."""
        moment = self.key(*keys)
        self.first_focus(moment)
        self.settle(moment)
        return moment

    def type(self, text, delay_ms=12):
        moment = time.monotonic()
        self.x("type", "--delay", str(delay_ms), text)
        return moment

    # ---- what a reader hears ------------------------------------------------------------------

    def settle(self, since, seconds=15):
        """Waits until every focus event after `since` has been read at +700 ms and none came
        for a while: what the keys caused has reached the reader."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            events = self.listener.since(since, lambda e: not e["type"].startswith(QUIET))
            last = events[-1]["t"] if events else since
            focus = [e for e in events if is_focus(e)]
            read = all(self.listener.read_of(e, 700) for e in focus)
            if read and time.monotonic() - last > SETTLE_SECONDS:
                return True
            time.sleep(0.05)
        return False

    def first_focus(self, since, seconds=15):
        """The first focus event after `since`, waited for, or None."""
        if wait_until(lambda: self.listener.focus_events(since), seconds):
            return self.listener.focus_events(since)[0]
        return None

    def wait_for_event(self, since, prefix, role=None, seconds=15):
        """The first event after `since` whose type starts with `prefix` (and whose object has
        `role`, when given), waited for, or None."""
        def found():
            for event in self.events(since, prefix):
                if role is None or event["source"].get("role") == role:
                    return event
            return None
        return wait_until(found, seconds)

    def wait_for_focus(self, since, name, seconds=15):
        """The first focus event after `since` whose object, read at once, is named `name`."""
        def found():
            for event in self.listener.focus_events(since):
                if event["source"].get("name") == name:
                    return event
            return None
        return wait_until(found, seconds)

    def heard(self, since):
        """The focus events after `since`, as read at +700 ms (after settling)."""
        self.settle(since)
        return [(e, (self.listener.read_of(e, 700) or {}).get("object"))
                for e in self.listener.focus_events(since)]

    def hears_only(self, since, name, role=None):
        """Whether every focus event after `since`, read at +700 ms, names the object `name`
        (of `role`, when given), focused and showing, and at least one went out. Prints what was
        heard when not."""
        # What the key caused can come later than the settling pause on a busy machine: the
        # first focus event is waited for, as a reader waits for it.
        self.first_focus(since)
        # A report on an object already gone when it is first read names nothing a reader can
        # speak: on a busy machine a button the keys rested on for a moment can go before any
        # reader gets to it.
        heard = [(e, r) for e, r in self.heard(since)
                 if not (self.listener.read_of(e, 0) or {}).get("object", {}).get("error")]
        sound = bool(heard) and all(
            read and "error" not in read and read["name"] == name
            and (role is None or read["role"] == role)
            and "focused" in read["states"] and "showing" in read["states"]
            for _, read in heard)
        if not sound:
            print(f"      expected only {role or ''} {name!r}; heard: "
                  + ("; ".join(f"{e['type']} -> {describe(r)}" for e, r in heard) or "nothing"))
            self.print_after(since)
            self.print_lead_up(since)
        return sound

    def print_after(self, since):
        """What a reader acted on after `since`: what a failed check's keys caused."""
        print("      what a reader acts on: " + "; ".join(
            f"{e['type']}({e['detail1']}) {describe(e['source'])}"
            for e in self.listener.since(since, lambda e: not e["type"].startswith(QUIET))[:40]))

    def print_lead_up(self, moment, seconds=20):
        """What a reader acted on in the seconds before `moment`: where a failed check's keys came
        from, for a failure seen once in many runs."""
        events = [e for e in self.listener.since(moment - seconds,
                                                 lambda e: not e["type"].startswith(QUIET))
                  if e["t"] < moment][-40:]
        print("      before it: " + ("; ".join(
            f"{e['t'] - moment:+.2f}s {e['type']}({e['detail1']}) {describe(e['source'])}"
            for e in events) or "nothing"))

    def events(self, since, prefix):
        return self.listener.since(since, lambda e: e["type"].startswith(prefix))


# ---- the frame -----------------------------------------------------------------------------------

def run_scenarios(script, scenarios, argv=None, asks_to_install=False, onboarded=True):
    """The entry of a scenario file: `script DESKTOP_APPLICATION` (its path). Outside, checks the
    machine and re-runs itself in namespaces of its own; inside, starts the desktop and runs each
    scenario(desktop) in order. Status 0, 1 (a check failed) or 77 (skipped).

    `asks_to_install`: the application runs as root without pkexec, so a launch asks whether to
    install the extension in a question of its own (the helper is a stand-in that installs
    nothing); the first scenario starts with the keys where the launch put them. A scenario that
    ends the application says so with `scenario.ends_the_application = True`, and comes last.

    `onboarded=False`: a first launch, which opens the welcome window rather than the main window;
    the first scenario starts there, with the keys where the launch put them."""
    argv = sys.argv if argv is None else argv
    if len(argv) >= 3 and argv[1] == "--inside":
        return inside(argv[2], argv[3], scenarios, asks_to_install, onboarded)
    if len(argv) != 2:
        print(f"usage: {os.path.basename(script)} TARDIGON_APPLICATION")
        return 2
    reason = missing()
    if reason:
        print(f"skipped: {reason}")
        return SKIP
    work = tempfile.mkdtemp(prefix="tardigon-desktop-")
    inner = None

    def end_inside(number, _frame):
        # Ended from outside (a test runner's time limit, Ctrl+C): the desktop goes with it.
        if inner:
            end_group(inner)
        shutil.rmtree(work, ignore_errors=True)
        os._exit(128 + number)

    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, end_inside)
    try:
        os.chmod(work, 0o755)
        # A group of its own, so that a run that does not end is ended with all it started; if
        # this process is killed outright, the kernel tells the group's leader, which ends it.
        inner = subprocess.Popen(("unshare", "--net", "--mount", "--propagation", "private",
                                  sys.executable, os.path.abspath(script), "--inside", work,
                                  os.path.abspath(argv[1])), start_new_session=True,
                                 preexec_fn=lambda: set_parent_death_signal(signal.SIGTERM))
        try:
            return inner.wait(timeout=INSIDE_SECONDS)
        except subprocess.TimeoutExpired:
            end_group(inner)
            print(f"FAIL  the scenarios did not end within {INSIDE_SECONDS} s", flush=True)
            return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


def end_group(leader):
    try:
        os.killpg(leader.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    leader.wait()


def set_parent_death_signal(number):
    """The signal this process gets when the one that started it ends (kept across exec)."""
    import ctypes
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, int(number), 0, 0, 0)


def inside(work, application, scenarios, asks_to_install=False, onboarded=True):
    # Told to end (the runner outside ended): everything this group started ends with it, Xvfb
    # included, as it would otherwise outlive the run, and so do its files.
    def end_group_here(*_):
        shutil.rmtree(work, ignore_errors=True)
        os.killpg(0, signal.SIGKILL)

    signal.signal(signal.SIGTERM, end_group_here)
    if subprocess.run(("ip", "link", "set", "lo", "up"), capture_output=True).returncode != 0:
        print("skipped: cannot bring up the loopback of a new network namespace here")
        return SKIP
    # Neither the machine's daemon nor its system bus: the application finds none, as on a
    # desktop where the extension is not installed.
    subprocess.run(("mount", "-t", "tmpfs", "tardigon-desktop", "/run"), check=True)
    private_display_sockets()
    desktop = Desktop(work, application, asks_to_install, onboarded)
    try:
        desktop.write_stand_ins()
        desktop.start_display()
        desktop.start_buses()
        desktop.start_application()
        for number, scenario in enumerate(scenarios):
            print(f"---- {scenario.__name__}", flush=True)
            first_stays = number == 0 and (asks_to_install or not onboarded)
            if not first_stays and not desktop.focus_main_window():
                check(False, "the main window is on the display")
                break
            scenario(desktop)
            if not getattr(scenario, "ends_the_application", False):
                check(desktop.app.poll() is None, "the application still runs")
    except RuntimeError as error:
        check(False, str(error))
    finally:
        desktop.stop()
        if failures:
            for name in ("application", "listener", "a11y-bus", "registry"):
                print(f"---- {name} log\n{desktop.log(name)}")
    return 1 if failures else 0
