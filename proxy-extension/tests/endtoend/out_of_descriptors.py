#!/usr/bin/env python3
"""The daemon out of file descriptors: run with a low RLIMIT_NOFILE, it relays an app's
connections until it has no descriptor left, then waits without spinning; the connections (and
a control client) that arrive meanwhile are taken once the app closes some. Runs in network
namespaces, as root; exits 77 (skipped) when it cannot make them. Usage: out_of_descriptors.py DAEMON"""
import json
import mmap
import os
import resource
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "test-support", "python"))
from tardigon_netns import (ECHO_SERVERS, NET_ADDRESS, SKIP, UNRESTRICTED, Control, check, failures,  # noqa: E402
                            rule, run_in_namespaces)

PYTHON_IDENTIFIER = os.path.basename(os.path.realpath(sys.executable))
# Room for what the daemon holds anyway and some dozens of relayed connections (two each).
DESCRIPTORS = 160

# Opens connections that each echo one byte until one is not relayed, and prints how many were
# and whether that one was reset (the daemon took it with its last descriptor and could not open
# the way out) or waits (nobody took it). On a line from stdin it opens four more and prints how
# many wait. On the next it closes the connections that were relayed and prints how many of the
# waiting ones were then answered, and how many fresh ones are.
FILL = """
import json, select, socket, sys, time
host, port = sys.argv[1], int(sys.argv[2])
def open_one():
    try:
        s = socket.create_connection((host, port), timeout=5); s.sendall(b"x"); return s
    except OSError:
        return None  # reset as it connected
def echoed(s, seconds):
    if s is None:
        return False
    if not select.select([s], [], [], seconds)[0]:
        return None
    try:
        return s.recv(1) == b"x"
    except OSError:
        return False
held, waiting = [], []
while len(held) < 2000:
    s = open_one()
    answer = echoed(s, 1.0)
    if not answer:
        break
    held.append(s)
if answer is None:
    waiting.append(s)
elif s is not None:
    s.close()
print(json.dumps({"relayed": len(held), "last": "waits" if answer is None else "reset"}), flush=True)
sys.stdin.readline()
for _ in range(4 - len(waiting)):
    s = open_one()
    if echoed(s, 0.5) is None:
        waiting.append(s)
print(json.dumps({"waiting": len(waiting)}), flush=True)
sys.stdin.readline()
# One at a time, as an app's connections end: descriptors come back a few at once, and a waiting
# connection taken with the last of them could not be relayed.
for s in held:
    s.close()
    time.sleep(0.03)
def answered(sockets, seconds):
    deadline = time.monotonic() + seconds
    return sum(1 for s in sockets if echoed(s, max(deadline - time.monotonic(), 0)))
later = answered(waiting, 10)
fresh = [open_one() for _ in range(20)]
print(json.dumps({"waiting answered": later, "fresh answered": answered(fresh, 10)}), flush=True)
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sanitized(program):
    """True for a build with the sanitizers: UndefinedBehaviorSanitizer tests an object's type
    with a pipe, which a process out of descriptors cannot make, and reports a fault that is
    none."""
    with open(program, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as image:
        return image.find(b"__ubsan_handle_") >= 0


def main(daemon):
    if sanitized(daemon):
        print("the daemon is built with the sanitizers, which need descriptors of their own; skipped")
        return SKIP
    return run_in_namespaces(lambda world, work: scenario(world, daemon, work), "tardigon-descriptors-",
                             tools=("ip", "nft"))


def scenario(world, daemon, work):
    world.spawn(world.net, sys.executable, "-c", ECHO_SERVERS, NET_ADDRESS, "7300", "7301",
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    control_path = os.path.join(work, "control.sock")
    log_path = os.path.join(work, "daemon.log")

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))

    with open(log_path, "w") as log:
        # "ip netns exec" execs the daemon in its own place: the process is the daemon.
        process = world.spawn(world.app, daemon, "--state-dir", os.path.join(work, "state"),
                              "--control-socket", control_path, stdout=log, stderr=log,
                              preexec_fn=few_descriptors)
    control = Control(control_path)
    if not control.start_proxy([rule(PYTHON_IDENTIFIER, UNRESTRICTED)]):
        print("the proxy did not connect:\n" + open(log_path).read()[-2000:])
        return 1
    for _ in range(400):
        if world.run_in(world.net, sys.executable, "-c",
                        f"import socket; socket.create_connection(('{NET_ADDRESS}', 7300), timeout=1)").returncode == 0:
            break
        time.sleep(0.05)

    app = world.spawn(world.app, sys.executable, "-c", FILL, NET_ADDRESS, "7300",
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    def step(line=None):
        if line is not None:
            app.stdin.write(line + "\n")
            app.stdin.flush()
        return json.loads(app.stdout.readline() or "{}")

    filled = step()
    check(filled.get("relayed", 0) > 0, f"the daemon relays until it is out of descriptors ({filled})")
    if filled.get("last") == "reset":
        # One descriptor was left, enough to take a connection but not to relay it: a control
        # client takes it.
        spare = Control(control_path)
        check(spare.call("status").get("status") == "connected", "a control client takes the last descriptor")
    more = step("more")
    check(more.get("waiting") == 4, f"then connections wait ({more})")

    # A control client that arrives now waits as well.
    waiting_client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    waiting_client.connect(control_path)
    waiting_client.sendall(b'{"id":1,"op":"status"}\n')

    # Out of descriptors with connections waiting, it idles rather than retrying at once.
    before, started = cpu_seconds(process.pid), time.monotonic()
    time.sleep(2)
    used = (cpu_seconds(process.pid) - before) / (time.monotonic() - started)
    check(used < 0.25, f"waiting for descriptors, the daemon uses {used:.0%} of a core")
    check(process.poll() is None, "the daemon lives on without descriptors")

    after = step("free")
    check(after.get("waiting answered") == 4,
          f"once descriptors are free, the connections that waited are relayed ({after})")
    check(after.get("fresh answered") == 20, f"and new ones are relayed too ({after})")
    waiting_client.settimeout(10)
    try:
        answer = json.loads(waiting_client.makefile().readline() or "{}")
    except (OSError, ValueError) as error:
        answer = {"error": repr(error)}
    check(answer.get("id") == 1 and answer.get("status") == "connected",
          f"the control client that waited is answered ({answer})")
    waiting_client.close()
    app.communicate(timeout=30)

    control.close()
    process.terminate()
    try:
        check(process.wait(timeout=15) == 0, "the daemon ends cleanly")
    except subprocess.TimeoutExpired:
        check(False, "the daemon ends cleanly on SIGTERM")
    log = open(log_path).read()
    check("Sanitizer" not in log and "runtime error" not in log, "the daemon's log holds no sanitizer report")
    if failures:
        print(log[-4000:])
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
