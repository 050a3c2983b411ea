#!/usr/bin/env python3
"""Tardigon as a user meets it, through the real programs only: the daemon, the application on
Xvfb (its windows driven through X input, as a user's keyboard would), the shell tool, tardigon-mcp
driven by the official MCP client, ZRNetworkProbe.so and curl.

The application and the daemon share a network namespace and a private mount namespace, where a
tmpfs takes the place of /run, so that the daemon's fixed control socket is never the machine's.
A second namespace beyond a veth plays the internet. Needs root; exits 77 (skipped) otherwise.

Usage: product_end_to_end.py DAEMON APPLICATION TARDIGON_MCP PROBE_LIBRARY
"""
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "test-support", "python"))
from tardigon_netns import (NET_ADDRESS, SKIP, check, failures, private_display_sockets,  # noqa: E402
                            run, run_in_namespaces, stop_process, wait_until)

NODE_DIR = os.path.join(SOURCE, "test-support", "node")
SHELL_TOOL = os.path.join(SOURCE, "Tardigon", "resources", "tardigon")
MCP_CLIENT = os.path.join(SOURCE, "mcp-server", "tests", "mcp-client.cjs")
# The system's own curl, named as a newcomer names it: a command-line program is known by its
# executable's file name, to the daemon, to the probe and to the shell tool.
CURL_APP = "curl"
# A copy of curl under a name no rule gives: the app that must stay fast beside it.
PLAIN_APP = "plain-fetch"
SITE = f"http://{NET_ADDRESS}:8080"
TWO_MIB = 2 * 1024 * 1024
EIGHTH_MIB = 128 * 1024
# A rule's change must reach the daemon this soon after the shell tool's answer.
CHANGE_SECONDS = 1.0


# ---- outside: the namespaces and the internet ---------------------------------------------------

def main(programs):
    if not os.path.isdir(os.path.join(NODE_DIR, "node_modules", "@modelcontextprotocol", "sdk")):
        print("skipped: the MCP client from npm is missing (run scripts/setup)")
        return SKIP
    return run_in_namespaces(lambda world, work: outside(world, work, programs), "tardigon-product-48-",
                             tools=("ip", "nft", "curl", "unshare", "node", "Xvfb", "xdotool"),
                             tag=f"e2e48x{os.getpid()}")


def outside(world, work, programs):
    os.chmod(work, 0o755)
    site = os.path.join(work, "site")
    os.makedirs(site)
    for name, size in (("2mb", TWO_MIB), ("128kb", EIGHTH_MIB)):
        with open(os.path.join(site, name), "wb") as f:
            f.write(os.urandom(size))
    for name in ("small", "broken"):
        with open(os.path.join(site, name), "w") as f:
            f.write("hello\n")
    world.spawn(world.net, sys.executable, "-m", "http.server", "8080", "--bind", NET_ADDRESS,
                "--directory", site, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    inner = subprocess.run(("ip", "netns", "exec", world.app, "unshare", "--mount", "--propagation",
                            "private", sys.executable, os.path.abspath(__file__), "--inside", work)
                           + tuple(programs), timeout=600)
    return inner.returncode


# ---- inside the application's namespaces --------------------------------------------------------

class Product:
    def __init__(self, work, daemon, application, mcp, probe):
        self.work, self.daemon_path, self.application_path = work, daemon, application
        self.mcp, self.probe = mcp, probe
        self.processes = []
        home = os.path.join(work, "home")
        for folder in ("config/tardigon", "runtime", "data", "bin"):
            os.makedirs(os.path.join(home, folder), exist_ok=True)
        os.chmod(os.path.join(home, "runtime"), 0o700)
        # The activator must find the running daemon; were it to ask for a password, it is refused.
        pkexec = os.path.join(home, "bin", "pkexec")
        with open(pkexec, "w") as f:
            f.write("#!/bin/sh\nexit 126\n")
        os.chmod(pkexec, 0o755)
        self.plain = os.path.join(home, "bin", PLAIN_APP)
        shutil.copy(shutil.which("curl"), self.plain)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
                        XDG_DATA_HOME=os.path.join(home, "data"),
                        PATH=os.path.join(home, "bin") + ":" + os.environ.get("PATH", ""),
                        # As root the application would install the extension for real rather
                        # than ask the pkexec above.
                        TARDIGON_INSTALL_THROUGH_PKEXEC="1")
        # The namespace is the test's own: the application, the shell tool, tardigon-mcp and the
        # probe all meet on the fixed ports, 47300 and 47301.
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "SIMULATOR_UDID", "LD_PRELOAD",
                     "TARDIGON_PORT", "ZR_PROBE_PORT"):
            self.env.pop(name, None)
        self.defaults = os.path.join(home, "config", "tardigon", "com.orvendal.Tardigon.json")

    def spawn(self, name, *command, **kwargs):
        log = open(os.path.join(self.work, name + ".log"), "w")
        process = subprocess.Popen(command, env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                   **kwargs)
        self.processes.append((name, process))
        return process

    def log(self, name):
        try:
            with open(os.path.join(self.work, name + ".log")) as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def stop(self):
        for _, process in reversed(self.processes):
            stop_process(process, 20)

    def tool(self, *arguments):
        result = subprocess.run(("bash", SHELL_TOOL) + arguments, env=self.env, capture_output=True,
                                text=True, timeout=60)
        return result.returncode, result.stdout + result.stderr

    def change(self, *arguments):
        """Runs the shell tool; returns its status, its output and the moment by which what it
        changed must show."""
        code, output = self.tool(*arguments)
        return code, output, time.monotonic() + CHANGE_SECONDS

    def curl_run(self, url, *extra, probed=False, plain=False, seconds=30):
        env = dict(self.env)
        if probed:
            env["LD_PRELOAD"] = self.probe
        started = time.monotonic()
        # curl gives up on its own, so that a download left shaped fails a check, not the script.
        result = subprocess.run((self.plain if plain else "curl", "-sS", "--max-time", str(seconds))
                                + extra + (url,), env=env, capture_output=True, timeout=seconds + 30)
        return result, time.monotonic() - started

    def ruleset(self):
        return run("nft", "list", "ruleset", check_status=False).stdout

    def x(self, *arguments, timeout=20):
        """xdotool on the application's display: the keyboard and window focus a user has."""
        return subprocess.run(("xdotool",) + arguments, env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def focus(self, title):
        """Gives the keyboard to the visible window whose title matches `title` (a regular
        expression), as a window manager does when it is clicked; returns its id or None."""
        try:
            found = self.x("search", "--sync", "--onlyvisible", "--name", title)
        except subprocess.TimeoutExpired:
            return None
        windows = found.stdout.split()
        if not windows:
            return None
        self.x("windowfocus", "--sync", windows[-1])
        return windows[-1]


def wait_for(moment):
    time.sleep(max(0.0, moment - time.monotonic()))


def inside(work, daemon, application, mcp, probe):
    # This mount namespace is private: a tmpfs on /run hides the machine's /run/tardigon.
    run("mount", "-t", "tmpfs", "tardigon-e2e-48", "/run")
    private_display_sockets()
    os.makedirs("/run/tardigon", mode=0o755)
    product = Product(work, daemon, application, mcp, probe)
    try:
        return scenario(product)
    finally:
        product.stop()
        if failures:
            for name in ("daemon", "application"):
                print(f"---- {name} log\n{product.log(name)}")


def export_har(p):
    har = os.path.join(p.work, "home", "exported.har")
    if not check(p.focus("^Tardigon$") is not None, "the main window is on the display"):
        return
    p.x("key", "--clearmodifiers", "shift+ctrl+i")
    if not check(p.focus("^Request Inspector$") is not None, "Shift+Ctrl+I opens the Request Inspector"):
        return
    p.x("key", "--clearmodifiers", "shift+ctrl+e")
    # The save dialog is titled with the number of requests it exports.
    if not check(p.focus("HAR files open in") is not None, "Shift+Ctrl+E opens the save dialog"):
        return
    # The file name field has the keyboard, its proposed name selected.
    p.x("key", "--clearmodifiers", "ctrl+a")
    p.x("type", "--delay", "20", har)
    p.x("key", "Return")
    if not check(wait_until(lambda: os.path.exists(har) and os.path.getsize(har) > 0, 20),
                 "the dialog writes the HAR file"):
        return
    replay = subprocess.run(("node", os.path.join(NODE_DIR, "har-replay.js"), har), env=p.env,
                            capture_output=True, text=True, timeout=120)
    check(replay.returncode == 0, f"har-validator accepts the file ({replay.stderr.strip()[:300]})")
    try:
        urls = [r["url"] for r in json.loads(replay.stdout)["requests"]]
    except (ValueError, KeyError, TypeError):
        urls = []
    check(f"{SITE}/small" in urls and f"{SITE}/broken" in urls,
          f"the file replays the probed curl's requests ({urls[:4]})")


def scenario(p):
    p.spawn("daemon", p.daemon_path, "--state-dir", os.path.join(p.work, "state"))
    if not check(wait_until(lambda: os.path.exists("/run/tardigon/control.sock"), 30),
                 "the daemon listens on its control socket"):
        return 1
    read, write = os.pipe()
    p.spawn("xvfb", "Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "1280x800x24",
            pass_fds=(write,))
    os.close(write)
    with os.fdopen(read) as displays:
        p.env["DISPLAY"] = ":" + displays.readline().strip()
    print(f"the application runs on Xvfb {p.env['DISPLAY']}")

    # 1. Automation switched on through its stored default, before the application starts.
    with open(p.defaults, "w") as f:
        json.dump({"OnboardingCompleted": True, "AutomationEnabled": True}, f)
    app = p.spawn("application", p.application_path)
    status = wait_until(lambda: p.tool("status")[0] == 0 or app.poll() is not None, 90)
    if not check(status and app.poll() is None, "the shell tool reaches the application's automation server"):
        return 1

    # 2. A DSL rule for curl through the shell tool: shaped by the daemon, while an unnamed app is
    # not. The first rule starts the proxy, which goes on after the answer (the daemon loads its
    # kernel programs) and can take more than a second on a busy machine, so it is waited for;
    # changes to a running rule are held to a second below.
    code, output, due = p.change("set", "--app", CURL_APP, "--preset", "DSL")
    check(code == 0, f"the shell tool adds the DSL rule ({output.strip()[:300]})")
    wait_for(due)
    check(wait_until(lambda: "table inet tardigon" in p.ruleset(), 60),
          "the daemon intercepts once the proxy has started")
    # Side by side: curl's copy, which no rule names, reports its own time.
    plain = subprocess.Popen((p.plain, "-sS", "-o", "/dev/null", "-w", "%{size_download} %{time_total}",
                              f"{SITE}/2mb"), env=p.env, stdout=subprocess.PIPE, text=True)
    shaped, seconds = p.curl_run(f"{SITE}/2mb", "-o", "/dev/null", "-w", "%{size_download}")
    size, plain_seconds = (plain.communicate(timeout=60)[0].split() + ["0", "inf"])[:2]
    check(shaped.returncode == 0 and shaped.stdout == str(TWO_MIB).encode(),
          f"curl downloads 2 MiB under the rule ({shaped.returncode}, {shaped.stderr!r})")
    check(seconds > 7.5, f"2 MiB under DSL takes {seconds:.2f} s (8.39 s nominal, more than 7.5 s)")
    check(size == str(TWO_MIB) and float(plain_seconds) < 3.0,
          f"an app no rule names is not slowed ({float(plain_seconds):.2f} s)")

    # The same rule changed to Edge: a download started a second after the answer runs at Edge's
    # 240 kbit/s from its start (4.4 s for 128 KiB, with 840 ms more of latency); at DSL's rate it
    # would be over in half a second, so a change that comes late is seen.
    code, output, due = p.change("set", "--app", CURL_APP, "--preset", "Edge")
    check(code == 0, f"the shell tool changes the rule to Edge ({output.strip()[:300]})")
    wait_for(due)
    slower, seconds = p.curl_run(f"{SITE}/128kb", "-o", "/dev/null", "-w", "%{size_download}")
    check(slower.returncode == 0 and slower.stdout == str(EIGHTH_MIB).encode(),
          f"curl downloads 128 KiB under the changed rule ({slower.returncode}, {slower.stderr!r})")
    check(seconds > 4.0, f"128 KiB under Edge takes {seconds:.2f} s (5.2 s nominal, more than 4.0 s)")

    # 3. curl under the probe: its requests reach the application, which lists them.
    probed, _ = p.curl_run(f"{SITE}/small", "-o", "/dev/null", probed=True)
    check(probed.returncode == 0, f"curl runs under the probe ({probed.stderr[-300:]!r})")

    def listed():
        code, output = p.tool("requests", "--app", CURL_APP, "--simulator", "any")
        try:
            return [r for r in json.loads(output).get("requests", []) if "/small" in r.get("url", "")]
        except ValueError:
            return []

    check(bool(wait_until(listed, 20)), "tardigon requests lists the probed curl's request")

    # 4. An endpoint failure through the official MCP client: the next curl gets the 503.
    plan = {"nodeDir": NODE_DIR, "command": p.mcp, "env": {},
            "calls": [{"name": "fail_endpoint",
                       "arguments": {"app": CURL_APP, "simulator": "any", "pattern": "/broken",
                                     "kind": "status", "value": 503}}]}
    client = subprocess.run(("node", MCP_CLIENT, json.dumps(plan)), env=p.env, capture_output=True,
                            text=True, timeout=120)
    try:
        result = json.loads(client.stdout[client.stdout.index("{"):])["results"][0]
    except (ValueError, KeyError, IndexError):
        result = {"isError": True, "output": client.stdout + client.stderr}
    check(client.returncode == 0 and not result.get("isError", False),
          f"the MCP client adds the endpoint failure ({json.dumps(result)[:300]})")
    failed, _ = p.curl_run(f"{SITE}/broken", "-i", probed=True)
    head = failed.stdout.split(b"\r\n\r\n")[0].decode(errors="replace")
    check(head.startswith("HTTP/1.1 503") and "x-tardigon" in head.lower(),
          f"the next curl gets a 503 with X-Tardigon ({head[:200]!r})")

    # 5. The requests exported as HAR through the windows, as a user does: the Request Inspector
    # (Shift+Ctrl+I), Export Requests as HAR (Shift+Ctrl+E), a file name typed into the save
    # dialog. har-validator then checks the file, and httpsnippet replays its entries.
    export_har(p)

    # 6. The rule switched off: full speed again a second after the answer. The endpoint failure
    # made a rule of its own (any simulator); with that one off too no rule needs the daemon,
    # whose nftables rules go.
    code, output, due = p.change("stop", "--app", CURL_APP)
    check(code == 0, f"the shell tool switches the Edge rule off ({output.strip()[:300]})")
    wait_for(due)
    fast, seconds = p.curl_run(f"{SITE}/2mb", "-o", "/dev/null", "-w", "%{size_download}")
    check(fast.returncode == 0 and fast.stdout == str(TWO_MIB).encode() and seconds < 3.0,
          f"the next download is fast again ({seconds:.2f} s)")
    code, output, due = p.change("stop", "--app", CURL_APP, "--simulator", "any")
    check(code == 0, f"the shell tool switches the endpoint rule off ({output.strip()[:300]})")
    wait_for(due)
    check("table inet tardigon" not in p.ruleset(), "the daemon's nftables rules are gone a second after the answer")
    check(app.poll() is None, "the application still runs")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], *sys.argv[3:7]))
    if len(sys.argv) != 5:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1:5]))
