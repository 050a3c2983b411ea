#!/usr/bin/env python3
"""What the application costs a person who opens it: the time from starting Tardigon until X maps
its main window, and the CPU it uses while that window stays open, idle, with ten rules, the
extension daemon connected (so the per-second statistics run) and the simulator tool answering the
5 s refresh. Also a second scripts/run as a developer starts it (setup and build with nothing to
do, the links, the daemon started by the script): the first one builds build/release when it is
missing, and only the starts after it are timed. Runs as root in a network and mount namespace of
its own (the daemon's control socket, state and nftables tables stay there), on an Xvfb display.
Prints one table.
Usage: app_start_idle.py APPLICATION DAEMON [STARTS] [IDLE_SECONDS]"""
import base64
import json
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test-support", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tardigon_netns import print_table, private_display_sockets  # noqa: E402
from bench_results import not_run, record  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_SCRIPT = os.path.join(HERE, "..", "scripts", "run")
# What a second scripts/run may take on a quiet machine until its window is up.
SECOND_RUN_AIM = 1.5
# The first scripts/run may build the whole optimised tree.
FIRST_RUN_LIMIT = 1200
FAKE_XCRUN = os.path.join(HERE, "..", "test-support", "fakes", "xcrun")
UDID = "A1B2C3D4-0000-4000-8000-000000000045"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
rows = []
recorded = set()


AREAS = {"Start-up": "reported", "Idle CPU": "<= 1 % of one core"}


def row(name, value, aim="", area=None, met=None):
    rows.append((name, value, aim))
    print(f"  {name}: {value}", flush=True)
    if area:
        recorded.add(area)
        record(f"{area}: {name}", value, aim or AREAS[area], met)


def skip(why):
    print(f"application start-up and idle {why}; skipped")
    for area, aim in AREAS.items():
        if area not in recorded:
            not_run(area, aim, why)


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def rule(name, simulator):
    value = {"id": str(uuid.uuid4()).upper(), "appIdentifier": f"com.example45.{name.lower()}",
             "displayName": name}
    if simulator:
        value["simulator"] = {}
    value["isEnabled"] = True
    value["profile"] = {"shape": {"constant": {"_0": {"downloadKbps": 780, "uploadKbps": 330,
                                                      "latencyMs": 100, "jitterMs": 0,
                                                      "lossPercent": 0}}}}
    return value


class Home:
    """A private user: its defaults hold ten rules (three of them for simulator apps), and the
    simulator tool's stand-in lists one booted device with those three apps installed."""

    def __init__(self, work):
        self.root = os.path.join(work, "home")
        for folder in ("config/tardigon", "runtime", "data", "cache", "bin"):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        os.chmod(os.path.join(self.root, "runtime"), 0o700)
        bin_dir = os.path.join(self.root, "bin")
        # Were the daemon not found, the password prompt is refused rather than asked.
        with open(os.path.join(bin_dir, "pkexec"), "w") as f:
            f.write("#!/bin/sh\nexit 126\n")
        os.chmod(os.path.join(bin_dir, "pkexec"), 0o755)
        os.symlink(os.path.abspath(FAKE_XCRUN), os.path.join(bin_dir, "xcrun"))
        device = os.path.join(self.root, "device")
        names = ["Firefox", "Terminal", "Music", "Mail", "Calendar", "Notes", "Photos",
                 "Shop", "Maps", "Weather"]
        rules = [rule(name, simulator=i >= 7) for i, name in enumerate(names)]
        for i, r in enumerate(rules[7:]):
            bundle = os.path.join(device, "Containers", "Bundle", "Application", str(i),
                                  r["displayName"] + ".app")
            os.makedirs(bundle)
            with open(os.path.join(bundle, "Info.plist"), "w") as f:
                f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                        f'<key>CFBundleIdentifier</key><string>{r["appIdentifier"]}</string>'
                        f'<key>CFBundleName</key><string>{r["displayName"]}</string>'
                        '</dict></plist>\n')
        with open(os.path.join(bin_dir, "xcrun-state.json"), "w") as f:
            json.dump({"devices": {"com.apple.CoreSimulator.SimRuntime.iOS-17-2": [
                {"udid": UDID, "name": "iPhone 15", "state": "Booted", "dataPath": device}]},
                "running": {UDID: [["-", 0, f"UIKitApplication:{r['appIdentifier']}[9f3c][rb]"]
                                   for r in rules[7:]]}}, f)
        self.calls = os.path.join(bin_dir, "xcrun-calls.jsonl")
        configuration = json.dumps({"rules": rules}).encode()
        self.defaults = {"OnboardingCompleted": True,
                         "ProxyConfiguration": {"data": base64.b64encode(configuration).decode()}}
        self.env = dict(os.environ, HOME=self.root,
                        XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                        XDG_RUNTIME_DIR=os.path.join(self.root, "runtime"),
                        XDG_DATA_HOME=os.path.join(self.root, "data"),
                        XDG_CACHE_HOME=os.path.join(self.root, "cache"),
                        PATH=bin_dir + ":" + os.environ.get("PATH", ""),
                        # As root the application would install the extension for real rather
                        # than ask the pkexec above.
                        TARDIGON_INSTALL_THROUGH_PKEXEC="1")
        # The namespace is the benchmark's own: the application keeps its fixed ports.
        for name in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS",
                     "SIMULATOR_UDID", "LD_PRELOAD", "TARDIGON_PORT", "ZR_PROBE_PORT"):
            self.env.pop(name, None)

    def reset(self):
        """As before the first start: no saved window frame, no remembered selection."""
        with open(os.path.join(self.root, "config", "tardigon", "com.orvendal.Tardigon.json"),
                  "w") as f:
            json.dump(self.defaults, f)

    def xcrun_calls(self):
        try:
            with open(self.calls) as f:
                return sum(1 for _ in f)
        except OSError:
            return 0


def daemon_status():
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(2)
            s.connect("/run/tardigon/control.sock")
            s.sendall(b'{"id":1,"op":"status"}\n')
            return json.loads(s.makefile().readline()).get("status")
    except (OSError, ValueError):
        return None


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Lines:
    """The lines of a pipe, each waited for no later than a deadline."""

    def __init__(self, stream):
        self.fd, self.buffer = stream.fileno(), b""

    def next(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode(errors="replace")


def watch_root(env):
    """xev on the root window's substructure, once it reports events: a window of its own (a
    second xev) comes and goes until the watcher has seen it come, and what it caused is read.
    On a busy machine xev can take longer to select its events than the application takes to map
    its window, which it then never reports. None when the watcher never answers."""
    events = subprocess.Popen(("xev", "-root", "-event", "substructure"), env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = Lines(events.stdout)
    give_up = time.monotonic() + 30
    while time.monotonic() < give_up:
        ping = subprocess.Popen(("xev", "-geometry", "1x1+0+0", "-event", "structure"), env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = min(give_up, time.monotonic() + 1)
        line = lines.next(deadline)
        while line is not None and not line.startswith("CreateNotify"):
            line = lines.next(deadline)
        stop(ping)
        if line is None:
            continue
        deadline = time.monotonic() + 10
        while line is not None and not line.startswith("DestroyNotify"):
            line = lines.next(deadline)
        if line is not None:
            return events, lines
    stop(events)
    return None


def start_application(application, home, env, limit=30, output=subprocess.DEVNULL):
    """Starts the application and answers it with the seconds until X mapped its main window
    (None when no window came within `limit` seconds)."""
    watcher = watch_root(env)
    if watcher is None:
        return None, None
    events, lines = watcher
    started = time.monotonic()
    app = subprocess.Popen((application,), env=env, stdout=output, stderr=output)
    mapped = None
    # A window that sets override-redirect is a menu or tooltip, not the main window.
    while app.poll() is None:
        line = lines.next(min(started + limit, time.monotonic() + 0.5))
        if line is not None and line.startswith("MapNotify"):
            if "override NO" in (lines.next(started + limit) or ""):
                mapped = time.monotonic() - started
                break
        if time.monotonic() - started > limit:
            break
    stop(events)
    return app, mapped


def private_state_folder(work):
    """/var/lib as the daemon that scripts/run starts sees it: the machine's, with what it writes
    (its saved configuration in /var/lib/tardigon) kept in this namespace. None when it worked,
    else why not."""
    layers = os.path.join(work, "var-lib")
    os.makedirs(os.path.join(layers, "upper"))
    os.makedirs(os.path.join(layers, "work"))
    mounted = subprocess.run(("mount", "-t", "overlay", "tardigon-bench-45", "-o",
                              f"lowerdir=/var/lib,upperdir={layers}/upper,workdir={layers}/work",
                              "/var/lib"), stderr=subprocess.PIPE, text=True)
    return None if mounted.returncode == 0 else f"/var/lib cannot be overlaid: {mounted.stderr.strip()}"


def second_run_starts(home, env, work, starts):
    """scripts/run started again as a developer does, once its first start has built and set up
    everything: the seconds until X maps the main window, each start from the same stored state."""
    name = "second scripts/run until the main window is mapped"
    aim = f"<= {SECOND_RUN_AIM} s"
    if subprocess.run(("pgrep", "-x", "polkitd"), stdout=subprocess.DEVNULL).returncode == 0:
        # There scripts/run leaves the daemon to the application's own install, outside the
        # namespace.
        not_run(f"Start-up: {name}", aim, "polkitd runs here, so scripts/run starts no daemon")
        return
    why = private_state_folder(work)
    if why:
        not_run(f"Start-up: {name}", aim, why)
        return
    script = os.path.abspath(RUN_SCRIPT)
    log = os.path.join(work, "run.log")
    times, built = [], 0
    for attempt in range(starts + 1):
        home.reset()
        with open(log, "w") as output:
            app, mapped = start_application(script, home, env,
                                            FIRST_RUN_LIMIT if attempt == 0 else 30, output)
        if app is not None:
            stop(app)
        if mapped is None:
            which = "the first" if attempt == 0 else "a second"
            not_run(f"Start-up: {name}", aim, f"{which} scripts/run brought up no window")
            return
        if attempt == 0:
            continue
        with open(log, errors="replace") as f:
            # Someone changed a source meanwhile: that start also built.
            built += "ninja: no work to do" not in f.read()
        times.append(mapped)
    median = statistics.median(times)
    note = f", {built} of them building" if built else ""
    row(f"{name} (median of {len(times)}{note}, min-max)",
        f"{median:.2f} s ({min(times):.2f}-{max(times):.2f})", aim, area="Start-up",
        met=median <= SECOND_RUN_AIM)


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    children = (int(fields[13]) + int(fields[14])) / CLOCK_TICKS
    with open(f"/proc/{pid}/status") as f:
        switches = sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
    return own, children, switches


def measure(application, daemon, work, starts, idle_seconds):
    home = Home(work)
    env = dict(home.env)
    processes = []
    try:
        subprocess.run(("ip", "link", "set", "lo", "up"), check=True)
        subprocess.run(("mount", "-t", "tmpfs", "tardigon-bench-45", "/run"), check=True)
        private_display_sockets()
        read, write = os.pipe()
        processes.append(subprocess.Popen(("Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
                                           "-screen", "0", "1600x1000x24"), pass_fds=(write,),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        os.close(write)
        with os.fdopen(read) as displays:
            env["DISPLAY"] = ":" + displays.readline().strip()
        # Before this benchmark's own daemon: scripts/run starts one of its own.
        second_run_starts(home, env, work, min(starts, 5))
        os.makedirs("/run/tardigon", mode=0o755, exist_ok=True)
        daemon_process = subprocess.Popen((daemon, "--state-dir", os.path.join(work, "state")),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(daemon_process)
        if not wait_until(lambda: daemon_status() is not None, 30):
            skip("could not reach the daemon's control socket")
            return

        # Start-up: each start from the same stored state, the files in the page cache.
        times = []
        for _ in range(starts):
            home.reset()
            app, mapped = start_application(application, home, env)
            if app is None:
                skip("xev never reported the root window's events")
                return
            stop(app)
            if mapped is None:
                skip("the main window did not appear within 30 s")
                return
            times.append(mapped)
        row(f"start until the main window is mapped (median of {len(times)}, min-max)",
            f"{statistics.median(times) * 1000:.0f} ms "
            f"({min(times) * 1000:.0f}-{max(times) * 1000:.0f})", area="Start-up")

        # Idle: the window shown, ten rules, the proxy connected.
        home.reset()
        app, mapped = start_application(application, home, env)
        if app is None:
            skip("xev never reported the root window's events")
            return
        processes.append(app)
        if not wait_until(lambda: daemon_status() == "connected", 30):
            skip(f"the proxy did not connect (daemon: {daemon_status()})")
            return
        time.sleep(10)  # what follows start-up (catalog, first refresh) is not idle
        calls_before = home.xcrun_calls()
        own_before, children_before, switches_before = cpu(app.pid)
        began = time.monotonic()
        time.sleep(idle_seconds)
        own_after, children_after, switches_after = cpu(app.pid)
        elapsed = time.monotonic() - began
        calls = home.xcrun_calls() - calls_before
        share = (own_after - own_before) / elapsed * 100
        row(f"window open, ten rules, connected ({elapsed:.0f} s)",
            f"{share:.2f} % of one core", "<= 1 %", area="Idle CPU", met=share <= 1)
        row("idle wake-ups (context switches per second)",
            f"{(switches_after - switches_before) / elapsed:.1f}")
        row(f"simulator refreshes in that time (every 5 s: {elapsed / 5:.0f})",
            f"{calls} tool runs, {(children_after - children_before) / elapsed * 100:.2f} % "
            "of one core in them (a Python stand-in)")
    finally:
        for process in reversed(processes):
            stop(process)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    application, daemon = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    starts = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    idle_seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 60
    if not os.access(daemon, os.X_OK):
        return skip(f"needs the daemon ({daemon} is not built)") or 0
    if os.environ.get("TARDIGON_BENCH_INSIDE") != "1":
        if os.geteuid() != 0:
            return skip("needs root (a network namespace)") or 0
        for tool in ("Xvfb", "xev", "unshare", "ip", "nft"):
            if shutil.which(tool) is None:
                return skip(f"needs {tool}") or 0
        # A network and mount namespace of its own: the daemon's socket and tables stay in it.
        return subprocess.run(("unshare", "--net", "--mount", "--propagation", "private",
                               sys.executable, os.path.abspath(__file__)) + tuple(sys.argv[1:]),
                              env=dict(os.environ, TARDIGON_BENCH_INSIDE="1")).returncode
    work = tempfile.mkdtemp(prefix="tardigon-bench-45-")
    os.chmod(work, 0o755)
    try:
        measure(application, daemon, work, starts, idle_seconds)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print_table(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
