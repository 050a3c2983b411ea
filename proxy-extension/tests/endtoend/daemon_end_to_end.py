#!/usr/bin/env python3
"""The extension daemon end to end, as root, in network namespaces made here.

One namespace runs the daemon and the targeted apps (curl, dig, python3), a second one behind a
veth plays the internet (an HTTP server, dnsmasq, a UDP counter). Exit status 77 means the
machine cannot make namespaces (the test is skipped, not passed).
"""
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "test-support", "python"))
from tardigon_netns import (APP_ADDRESS, ECHO_SERVERS, IDLE_PROCESSES, NET6_ADDRESS, NET_ADDRESS,  # noqa: E402
                            UNRESTRICTED, Control, admission_times, check, failures, manager, rule,
                            run_in_namespaces)

DSL = {"downloadKbps": 2000, "uploadKbps": 256, "latencyMs": 10, "jitterMs": 0, "lossPercent": 0}
PYTHON_IDENTIFIER = os.path.basename(os.path.realpath(sys.executable))


def curl(world, path, *extra, timeout=60, server=f"{NET_ADDRESS}:8080"):
    """Status, seconds and bytes of one download. The seconds are curl's own: starting
    `ip netns exec` and curl can take a second on busy cores, which no shaping bound should see."""
    started = time.monotonic()
    result = world.run_in(world.app, "curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{time_total}",
                          *extra, f"http://{server}/{path}", timeout=timeout)
    seconds = time.monotonic() - started
    size, _, total = result.stdout.partition(" ")
    try:
        seconds = float(total)
    except ValueError:
        pass
    return result.returncode, seconds, size


def main(daemon):
    return run_in_namespaces(lambda world, work: scenario(world, daemon, work), "tardigon-e2e-",
                             tools=("ip", "nft", "curl", "dig", "dnsmasq"))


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
                f"--listen-address={NET_ADDRESS}", f"--listen-address={NET6_ADDRESS}", "--bind-interfaces",
                "--port=53", "--address=/example.test/10.77.0.9", "--pid-file=",
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    world.spawn(world.net, sys.executable, "-m", "http.server", "8082", "--bind", NET6_ADDRESS,
                "--directory", site, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counter = world.spawn(world.net, sys.executable, "-c", UDP_COUNTER, NET_ADDRESS,
                          stdout=subprocess.PIPE, text=True)
    state = os.path.join(work, "state")
    control_path = os.path.join(work, "control.sock")
    log = open(os.path.join(work, "daemon.log"), "w")

    command = (daemon, "--state-dir", state, "--control-socket", control_path)

    def start_daemon():
        return world.spawn(world.app, *command, stdout=log, stderr=log)

    process = start_daemon()
    control = Control(control_path)
    # The servers need a moment; on a busy machine more than any fixed wait.
    for url in (f"http://{NET_ADDRESS}:8080/2mb", f"http://[{NET6_ADDRESS}]:8082/2mb"):
        for _ in range(400):
            if world.run_in(world.net, "curl", "-s", "-g", "-o", "/dev/null", url).returncode == 0:
                break
            time.sleep(0.05)
    for server in (NET_ADDRESS, NET6_ADDRESS):
        for _ in range(400):
            if world.run_in(world.net, "dig", f"@{server}", "+short", "+time=1", "+tries=1",
                            "ready.example.test").stdout.strip() == "10.77.0.9":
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
    # Never faster than the rate; a sanitizer daemon on busy cores may fall a little behind it.
    check(0.95 * expected <= seconds <= 1.15 * expected,
          f"2 MiB under DSL takes {seconds:.2f} s, {expected:.2f} s expected (-5 %, +15 %)")
    check(direct_seconds < 0.25 * expected,
          f"an app no rule names downloads at full speed ({direct_seconds:.2f} s)")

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

    local_servers(world, site, apply)
    ipv6(world, control, apply)
    log.flush()
    # Without the kernel's record of socket owners (no cgroup v2, an old kernel) every flow goes
    # through the daemon and its process is found by a scan: the speed checks do not apply.
    hooks = "still pass through the daemon" not in open(os.path.join(work, "daemon.log")).read()
    admission_and_stop(world, control, apply, command, hooks, process.pid)

    # Another user: first the socket file keeps them out; with the file opened to everyone, the
    # daemon itself refuses them by their credentials.
    def attempt_as_nobody():
        return world.run_in(world.app, "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            sys.executable, "-c", CONTROL_ATTEMPT, control_path).stdout.strip()
    os.chmod(work, 0o711)
    answer = attempt_as_nobody()
    check(answer == "no access", f"the control socket's file keeps another user out ({answer})")
    os.chmod(control_path, 0o666)
    answer = attempt_as_nobody()
    check(answer == "refused by the daemon", f"a client of another user is refused by the daemon ({answer})")
    os.chmod(control_path, 0o600)
    os.chmod(work, 0o700)

    # After a crash the next start puts the rules in force again with the saved configuration.
    control.close()
    process.send_signal(signal.SIGKILL)
    process.wait()
    process = start_daemon()
    control = Control(control_path)
    check(control.wait_status("connected"), "the restarted daemon starts by itself with the saved configuration")
    rules = interception_rules(world)
    check(rules == {"tables": 1, "redirects": 1, "routing rules": 1},
          f"exactly one fresh set of rules is in force ({rules})")
    status, seconds, _ = curl(world, "2mb", "-m", "2")
    check(status == 28, f"the saved DSL rule shapes curl again (curl {status} after {seconds:.2f} s)")

    control.call("stop")
    check(control.wait_status("disconnected"), "the proxy stops")
    rules = interception_rules(world)
    check(rules == {"tables": 0, "redirects": 0, "routing rules": 0}, f"stopping removes the rules ({rules})")

    # systemd stops the daemon with SIGTERM while the proxy runs: the rules go with it.
    control.call("start")
    check(control.wait_status("connected"), "the proxy starts again before SIGTERM")
    control.close()
    process.send_signal(signal.SIGTERM)
    check(process.wait(timeout=15) == 0, "the daemon ends cleanly on SIGTERM")
    rules = interception_rules(world)
    check(rules == {"tables": 0, "redirects": 0, "routing rules": 0},
          f"SIGTERM while the proxy runs removes the rules ({rules})")
    status, seconds, _ = curl(world, "2mb", "-m", "10")
    check(status == 0 and seconds < 1.0, f"after SIGTERM curl has its full speed back ({seconds:.2f} s)")

    # Without the routing tools the proxy cannot start, and the start request says why.
    broken = world.spawn(world.app, "env", "PATH=/nonexistent", daemon, "--state-dir", state,
                         "--control-socket", control_path, stdout=log, stderr=log)
    control = Control(control_path)
    answer = control.call("start")
    check("ip: " in answer.get("error", ""), f"a failed start is answered with its reason ({answer})")
    control.close()
    broken.send_signal(signal.SIGTERM)
    broken.wait(timeout=15)

    log.flush()
    daemon_log = open(os.path.join(work, "daemon.log")).read()
    check("Sanitizer" not in daemon_log and "runtime error" not in daemon_log,
          "the daemon's log holds no sanitizer report")

    print(f"{len(failures)} failed" if failures else "all passed")
    if failures:
        print(daemon_log[-6000:])
    return 1 if failures else 0


def interception_rules(world):
    """How many of the daemon's tables, redirects and routing rules are in force."""
    ruleset = world.run_in(world.app, "nft", "list", "ruleset").stdout
    routing = world.run_in(world.app, "ip", "rule", "list").stdout
    return {"tables": ruleset.count("table inet tardigon"), "redirects": ruleset.count("redirect to"),
            "routing rules": routing.count("fwmark 0x7468")}


def ipv6(world, control, apply):
    """IPv6 goes the same way: TCP to the daemon's ::1 listener, UDP by tproxy ip6, each with
    its original destination; an IPv6 socket to an IPv4-mapped address is shaped as IPv4."""
    rate = 16000
    curl_rule = rule("curl", {"downloadKbps": rate, "uploadKbps": rate, "latencyMs": 0, "jitterMs": 0,
                              "lossPercent": 0})
    python_rule = rule(PYTHON_IDENTIFIER, {"downloadKbps": rate, "uploadKbps": rate, "latencyMs": 0,
                                           "jitterMs": 0, "lossPercent": 0})
    dig_rule = rule("dig")
    apply(curl_rule, python_rule, dig_rule)
    expected = 2 * 1024 * 1024 * 8 / (rate * 1e3)
    status, seconds, size = curl(world, "2mb", "-g", server=f"[{NET6_ADDRESS}]:8082")
    check(status == 0 and size == str(2 * 1024 * 1024) and 0.85 * expected <= seconds <= 1.6 * expected,
          f"2 MiB over IPv6 is shaped: {seconds:.2f} s, {expected:.2f} s expected (curl {status})")
    activity = json.dumps(control.message({"requestActivity": {"ruleID": curl_rule["id"]}}))
    check(NET6_ADDRESS in activity, "the connection log shows the IPv6 destination")

    answer = world.run_in(world.app, "dig", f"@{NET6_ADDRESS}", "+short", "+time=2", "+tries=1", "v6.example.test")
    check(answer.stdout.strip() == "10.77.0.9", f"dig over IPv6 gets its answer through the daemon ({answer.stdout.strip()!r})")
    activity = json.dumps(control.message({"requestActivity": {"ruleID": dig_rule["id"]}}))
    check("v6.example.test" in activity and NET6_ADDRESS in activity,
          "the connection log shows the IPv6 DNS question and its destination")

    mapped = world.spawn(world.app, sys.executable, "-c", TIMED_DOWNLOAD,
                         f"http://[::ffff:{NET_ADDRESS}]:8080/2mb", stdout=subprocess.PIPE, text=True)
    mapped_seconds = float(mapped.communicate(timeout=60)[0] or "inf")
    check(0.85 * expected <= mapped_seconds <= 1.6 * expected,
          f"2 MiB to an IPv4-mapped address is shaped: {mapped_seconds:.2f} s, {expected:.2f} s expected")
    stats = control.message({"requestStats": {}})
    ours = [s for s in stats["stats"]["_0"] if s["ruleID"] == python_rule["id"]] if stats else []
    check(bool(ours) and ours[0]["bytesDownloaded"] >= 2 * 1024 * 1024,
          "the IPv4-mapped download is counted for its rule")


def local_servers(world, site, apply):
    """A rule shapes an app's downloads from servers on the machine itself."""
    rate = 16000
    apply(rule("curl", {"downloadKbps": rate, "uploadKbps": rate, "latencyMs": 0, "jitterMs": 0,
                        "lossPercent": 0}))
    addresses = (APP_ADDRESS, "127.0.0.2", "127.0.0.1")
    for address in addresses:
        world.spawn(world.app, sys.executable, "-m", "http.server", "8081", "--bind", address,
                    "--directory", site, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for address in addresses:
        for _ in range(100):
            if world.run_in(world.app, "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "curl", "-s", "-o", "/dev/null", f"http://{address}:8081/").returncode == 0:
                break
            time.sleep(0.05)
    expected = 2 * 1024 * 1024 * 8 / (rate * 1e3)
    for address in (APP_ADDRESS, "127.0.0.2"):
        status, seconds, size = curl(world, "2mb", server=f"{address}:8081")
        check(status == 0 and size == str(2 * 1024 * 1024) and 0.85 * expected <= seconds <= 1.6 * expected,
              f"2 MiB from a server on {address} is shaped: {seconds:.2f} s, {expected:.2f} s expected")
    # 127.0.0.1, ::1 and localhost by name are left to the system, like on the original platform.
    status, seconds, _ = curl(world, "2mb", server="127.0.0.1:8081")
    check(status == 0 and seconds < 0.5 * expected, f"a download from 127.0.0.1 is not taken ({seconds:.2f} s)")


def admission_and_stop(world, control, apply, command, hooks, first_pid):
    """Apps no rule names are hardly delayed; UDP relays answer after stop; a second daemon is
    refused while the first goes on shaping."""
    apply(rule("curl", DSL))
    world.spawn(world.net, sys.executable, "-c", ECHO_SERVERS, NET_ADDRESS, "7100", "7101",
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    world.spawn(world.net, sys.executable, "-c", LATE_UDP_ECHO, NET_ADDRESS, "7102",
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Enough descriptors (18,000) that scanning them all for a new socket would take some 80 ms.
    idle = world.spawn(world.app, sys.executable, "-c", IDLE_PROCESSES, "300", "60", stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, text=True)
    idle.stdout.readline()
    time.sleep(0.3)
    connected = admission_times(world, NET_ADDRESS, 7100, 7101, 40)

    # Once its first connection was declined, the kernel keeps the app's new sockets from the
    # daemon; a rule that names it brings them back.
    marks = world.spawn(world.app, sys.executable, "-c", MARK_PROBE, NET_ADDRESS, "7100",
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    declined_mark = marks.stdout.readline().strip()
    apply(rule("curl", DSL), rule(PYTHON_IDENTIFIER, UNRESTRICTED))
    marks.stdin.write("\n")
    marks.stdin.flush()
    named_mark = marks.stdout.readline().strip()
    marks.communicate(timeout=10)
    if hooks:
        check(declined_mark == str(0x7469), f"an app no rule names skips the daemon after its first flow ({declined_mark})")
        check(named_mark == "0", f"a rule naming the app brings its next socket back ({named_mark})")
    else:
        print("skip  the kernel here does not let the daemon record socket owners; no bypass to check")

    late = world.spawn(world.app, sys.executable, "-c", LATE_UDP_CLIENT, NET_ADDRESS, "7102",
                       stdout=subprocess.PIPE, text=True)
    time.sleep(0.4)
    control.call("stop")
    check(control.wait_status("disconnected"), "the proxy stops with a UDP relay waiting for its answer")
    answer = late.communicate(timeout=10)[0].strip()
    check(answer == "answered", f"a UDP relay still answers after stop ({answer!r})")

    stopped = admission_times(world, NET_ADDRESS, 7100, 7101, 40)
    idle.communicate("")
    for kind in connected if hooks else ():
        added = connected[kind] - stopped[kind]
        # Loose, for busy machines and sanitizer builds: a scan of every descriptor would add
        # tens of ms to a new process's first socket, and a detour through the daemon to the
        # later ones of an app already declined.
        check(added < (40.0 if "new process" in kind else 8.0), f"an app no rule names, {kind}: {added:.3f} ms added at the median "
                           f"({connected[kind]:.3f} against {stopped[kind]:.3f})")

    control.call("start")
    check(control.wait_status("connected"), "the proxy starts again")
    apply(rule("curl", DSL))
    second = world.spawn(world.app, *command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True)
    output = second.communicate(timeout=15)[0]
    check(second.returncode != 0 and "already running" in output and f"process {first_pid} " in output,
          f"a second daemon is refused, naming the first (status {second.returncode}: {output.strip()})")
    tables = world.run_in(world.app, "nft", "list", "tables").stdout
    check("tardigon" in tables and control.call("status")["status"] == "connected",
          "the first daemon keeps its rules and its socket")
    status, seconds, _ = curl(world, "2mb", "-m", "2")
    check(status == 28, f"the first daemon still shapes curl (curl {status} after {seconds:.2f} s)")


MARK_PROBE = """
import socket, sys
def connect():
    s = socket.create_connection((sys.argv[1], int(sys.argv[2]))); s.sendall(b"x"); s.recv(1)
    return s
connect().close()
s = connect(); print(s.getsockopt(socket.SOL_SOCKET, socket.SO_MARK), flush=True); s.close()
sys.stdin.readline()
s = connect(); print(s.getsockopt(socket.SOL_SOCKET, socket.SO_MARK), flush=True); s.close()
"""

LATE_UDP_ECHO = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((sys.argv[1], int(sys.argv[2])))
while True:
    data, peer = s.recvfrom(2048); time.sleep(1.0); s.sendto(data, peer)
"""

LATE_UDP_CLIENT = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(b"late", (sys.argv[1], int(sys.argv[2])))
try:
    print("answered" if s.recvfrom(16)[0] == b"late" else "garbled")
except OSError as error:
    print(f"no answer: {error}")
"""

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
except PermissionError:
    print("no access")
    sys.exit()
except OSError as error:
    print(f"cannot connect: {error}")
    sys.exit()
try:
    s.sendall(b'{"id":1,"op":"status"}\\n')
except OSError:
    pass  # a refusal may be written and the socket closed before the request is
try:
    line = s.makefile().readline()
    print("refused by the daemon" if '"error"' in line and '"status"' not in line else "allowed: " + line)
except OSError as error:
    print(f"no answer: {error}")
"""

if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
