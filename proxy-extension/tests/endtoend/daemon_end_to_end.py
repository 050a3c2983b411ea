#!/usr/bin/env python3
"""The extension daemon end to end, as root, in network namespaces made here.

One namespace runs the daemon and the targeted apps (curl, dig, python3), a second one behind a
veth plays the internet (an HTTP server, dnsmasq, a UDP counter). Exit status 77 means the
machine cannot make namespaces (the test is skipped, not passed).
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "test-support", "python"))
from tardigon_netns import (APP_ADDRESS, NET_ADDRESS, UNRESTRICTED, Control, Namespaces,  # noqa: E402
                            manager, rule)

SKIP = 77
DSL = {"downloadKbps": 2000, "uploadKbps": 256, "latencyMs": 10, "jitterMs": 0, "lossPercent": 0}
PYTHON_IDENTIFIER = os.path.basename(os.path.realpath(sys.executable))

failures = []


def check(condition, message):
    print(("ok    " if condition else "FAIL  ") + message, flush=True)
    if not condition:
        failures.append(message)


def curl(world, path, *extra, timeout=60):
    started = time.monotonic()
    result = world.run_in(world.app, "curl", "-s", "-o", "/dev/null", "-w", "%{size_download}",
                          *extra, f"http://{NET_ADDRESS}:8080/{path}", timeout=timeout)
    return result.returncode, time.monotonic() - started, result.stdout


def main(daemon):
    if os.geteuid() != 0:
        print("skipped: the end-to-end test needs root to make network namespaces")
        return SKIP
    for tool in ("ip", "nft", "curl", "dig", "dnsmasq"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            return SKIP
    work = tempfile.mkdtemp(prefix="tardigon-e2e-")
    try:
        with Namespaces() as world:
            return scenario(world, daemon, work)
    except (RuntimeError, subprocess.CalledProcessError) as error:
        if "netns" in str(error) or "Operation not permitted" in str(error):
            print(f"skipped: cannot make network namespaces here ({error})")
            return SKIP
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)


def scenario(world, daemon, work):
    site = os.path.join(work, "site")
    os.makedirs(site)
    with open(os.path.join(site, "2mb"), "wb") as f:
        f.write(os.urandom(2 * 1024 * 1024))
    with open(os.path.join(site, "20mb"), "wb") as f:
        f.write(os.urandom(20 * 1024 * 1024))
    world.spawn(world.net, sys.executable, "-m", "http.server", "8080", "--bind", NET_ADDRESS,
                "--directory", site, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    world.spawn(world.net, "dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--user=root",
                f"--listen-address={NET_ADDRESS}", "--bind-interfaces", "--port=53",
                "--address=/example.test/10.77.0.9", "--pid-file=",
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counter = world.spawn(world.net, sys.executable, "-c", UDP_COUNTER, NET_ADDRESS,
                          stdout=subprocess.PIPE, text=True)
    state = os.path.join(work, "state")
    control_path = os.path.join(work, "control.sock")
    log = open(os.path.join(work, "daemon.log"), "w")

    def start_daemon():
        return world.spawn(world.app, daemon, "--state-dir", state, "--control-socket", control_path,
                           stdout=log, stderr=log)

    process = start_daemon()
    control = Control(control_path)
    for _ in range(100):  # the HTTP server needs a moment
        if world.run_in(world.net, "curl", "-s", "-o", "/dev/null",
                        f"http://{NET_ADDRESS}:8080/2mb").returncode == 0:
            break
        time.sleep(0.05)

    curl_rule = rule("curl", DSL)
    configuration = {"rules": [curl_rule]}
    check(control.call("save", manager=manager(configuration)).get("error") is None, "the manager is saved")
    control.call("start")
    check(control.wait_status("connected"), "the proxy connects")

    # Shaped beside unshaped: curl under "DSL" against python3 that no rule names.
    direct = world.spawn(world.app, sys.executable, "-c", TIMED_DOWNLOAD, f"http://{NET_ADDRESS}:8080/2mb",
                         stdout=subprocess.PIPE, text=True)
    status, seconds, size = curl(world, "2mb")
    direct_seconds = float(direct.communicate(timeout=60)[0] or "inf")
    expected = 2 * 1024 * 1024 * 8 / 2000e3
    check(status == 0 and size == str(2 * 1024 * 1024), f"curl downloads the whole file (status {status})")
    check(abs(seconds - expected) <= 0.05 * expected,
          f"2 MiB under DSL takes {seconds:.2f} s, {expected:.2f} s expected within 5%")
    check(direct_seconds < 1.0, f"an app no rule names downloads at full speed ({direct_seconds:.2f} s)")

    stats = control.message({"requestStats": {}})
    ours = [s for s in stats["stats"]["_0"] if s["ruleID"] == curl_rule["id"]] if stats else []
    check(bool(ours) and ours[0]["bytesDownloaded"] >= 2 * 1024 * 1024,
          "requestStats on the control socket answers the rule's bytes")

    def apply(*rules):
        reply = control.message({"applyConfiguration": {"_0": {"rules": list(rules)}}})
        check(reply == {"ok": {}}, "a new configuration is applied")

    apply(rule("curl", UNRESTRICTED, failure={"refuseConnections": {"percent": 100}}))
    status, seconds, _ = curl(world, "2mb", "-m", "5")
    check(status in (7, 52, 55, 56) and seconds < 2, f"refused: a reset right after connecting (curl {status})")

    apply(rule("curl", UNRESTRICTED, failure={"noResponse": {}}))
    status, seconds, _ = curl(world, "2mb", "-m", "2")
    check(status == 28, f"no response: curl -m 2 gives up (curl {status}, {seconds:.1f} s)")

    apply(rule("curl", {"downloadKbps": 780, "uploadKbps": 330, "latencyMs": 0, "jitterMs": 0,
                        "lossPercent": 0}, failure={"dropConnections": {"afterSeconds": 2}}))
    status, seconds, size = curl(world, "20mb", "-m", "20")
    check(status != 0 and 1.9 <= seconds <= 3.0, f"cut after 2 s (curl {status} after {seconds:.2f} s)")

    apply(rule("curl", UNRESTRICTED, failure={"outages": {"onlineSeconds": 1, "offlineSeconds": 60}}))
    status, _, _ = curl(world, "2mb", "-m", "5")
    check(status == 0, "outages: the link is up at first")
    time.sleep(1.2)
    status, seconds, _ = curl(world, "2mb", "-m", "5")
    check(status != 0 and seconds < 2, f"outages: then down (curl {status})")

    dig_rule = rule("dig")
    quic_rule = rule(PYTHON_IDENTIFIER, hosts=["example.com"])
    apply(dig_rule, quic_rule)
    answer = world.run_in(world.app, "dig", f"@{NET_ADDRESS}", "+short", "+time=2", "+tries=1", "www.example.test")
    check(answer.stdout.strip() == "10.77.0.9", f"dig gets its answer through the daemon ({answer.stdout.strip()!r})")
    activity = control.message({"requestActivity": {"ruleID": dig_rule["id"]}})
    text = json.dumps(activity)
    check("www.example.test" in text and "10.77.0.9" in text, "the connection log shows the DNS question and answer")

    world.run_in(world.app, sys.executable, "-c", UDP_SENDER, NET_ADDRESS)
    counter.send_signal(signal.SIGTERM)
    counts = json.loads(counter.communicate(timeout=10)[0])
    check(counts.get("443", 0) == 0 and counts.get("4443", 0) == 5,
          f"QUIC to 443 is dropped for an app with a host-limited rule, other UDP passes ({counts})")

    other = world.run_in(world.app, "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         sys.executable, "-c", CONTROL_ATTEMPT, control_path)
    check(other.stdout.strip() == "refused", f"a client of another user is refused ({other.stdout.strip()})")

    # A crash leaves the kernel rules behind; the next start removes them and starts again with
    # the saved configuration.
    control.close()
    process.send_signal(signal.SIGKILL)
    process.wait()
    process = start_daemon()
    control = Control(control_path)
    check(control.wait_status("connected"), "the restarted daemon starts by itself with the saved configuration")
    tables = world.run_in(world.app, "nft", "list", "tables").stdout
    check(tables.count("tardigon") == 1, "exactly one fresh set of rules is in force")
    status, seconds, _ = curl(world, "2mb", "-m", "2")
    check(status == 28, f"the saved DSL rule shapes curl again (curl {status} after {seconds:.2f} s)")

    control.call("stop")
    check(control.wait_status("disconnected"), "the proxy stops")
    tables = world.run_in(world.app, "nft", "list", "tables").stdout
    check("tardigon" not in tables, "stopping removes the rules")
    control.close()
    process.send_signal(signal.SIGTERM)
    check(process.wait(timeout=15) == 0, "the daemon ends cleanly on SIGTERM")
    log.flush()
    daemon_log = open(os.path.join(work, "daemon.log")).read()
    check("Sanitizer" not in daemon_log and "runtime error" not in daemon_log,
          "the daemon's log holds no sanitizer report")

    print(f"{len(failures)} failed" if failures else "all passed")
    if failures:
        print(daemon_log[-6000:])
    return 1 if failures else 0


TIMED_DOWNLOAD = """
import sys, time, urllib.request
started = time.monotonic()
urllib.request.urlopen(sys.argv[1], timeout=30).read()
print(time.monotonic() - started)
"""

UDP_COUNTER = """
import json, select, signal, socket, sys
counts = {"443": 0, "4443": 0}
sockets = []
for port in (443, 4443):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[1], port))
    sockets.append((s, str(port)))
def finish(*_):
    print(json.dumps(counts), flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, finish)
while True:
    ready, _, _ = select.select([s for s, _ in sockets], [], [], 1)
    for s, port in sockets:
        if s in ready:
            s.recv(2048)
            counts[port] += 1
"""

UDP_SENDER = """
import socket, sys, time
for port in (443, 4443):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(5):
        s.sendto(b"\\xc0quic-like", (sys.argv[1], port))
        time.sleep(0.02)
time.sleep(0.5)
"""

CONTROL_ATTEMPT = """
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(sys.argv[1])
    s.sendall(b'{"id":1,"op":"status"}\\n')
    line = s.makefile().readline()
    print("refused" if '"error"' in line or not line else "allowed: " + line)
except OSError:
    print("refused")
"""

if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
