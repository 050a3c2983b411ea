#!/usr/bin/env python3
"""New processes that no rule names never pass through the daemon, not even their first flow.

In a namespace made here, a server behind a veth answers each TCP connection and each UDP
datagram with the address it sees. New processes of a program no rule names (a copy of the
interpreter under another file name) must reach it directly from their first connection and
first datagram: the server sees the process's own address and port, and the socket carries the
kernel's mark. New processes of the program a rule names still have their first flow relayed and
shaped. A rule change that names the other program takes effect for its next new process. Exit
status 77 means the machine cannot make namespaces (the test is skipped, not passed).
"""
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "test-support", "python"))
from tardigon_netns import (APP_ADDRESS, NET_ADDRESS, SKIP, Control, check, failures, rule,  # noqa: E402
                            run_in_namespaces)

TCP_PORT, UDP_PORT = 7237, 7238
PYTHON_IDENTIFIER = os.path.basename(os.path.realpath(sys.executable))
LATENCY_MS = 150
SLOW = {"latencyMs": LATENCY_MS, "jitterMs": 0, "lossPercent": 0}
NEW_PROCESSES = 10


# Answers each TCP connection's first byte, and each UDP datagram, with the peer it sees.
WHO_SERVER = """
import socket, sys, threading
host, tcp_port, udp_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def answer(c, peer):
    try:
        c.settimeout(5); c.recv(1); c.sendall(f"{peer[0]}:{peer[1]}".encode())
    except OSError:
        pass
    c.close()
def udp():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind((host, udp_port))
    while True:
        _, peer = u.recvfrom(64); u.sendto(f"{peer[0]}:{peer[1]}".encode(), peer)
threading.Thread(target=udp, daemon=True).start()
server = socket.socket(); server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((host, tcp_port)); server.listen(1024)
print("ready", flush=True)
while True:
    threading.Thread(target=answer, args=server.accept(), daemon=True).start()
"""

# One new process's first TCP connection and first UDP datagram: whether each went out directly
# (the server saw this socket's own address), its mark, and the TCP round trip in ms.
FIRST_FLOWS = """
import json, socket, sys, time
host, tcp_port, udp_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
result = {}
t = socket.socket(); t.settimeout(5)
try:
    started = time.monotonic()
    t.connect((host, tcp_port)); t.sendall(b"?")
    seen = t.recv(64).decode()
    result["tcp_ms"] = (time.monotonic() - started) * 1000
    mine = t.getsockname()
    result["tcp"] = {"direct": seen == f"{mine[0]}:{mine[1]}", "mark": t.getsockopt(socket.SOL_SOCKET, socket.SO_MARK)}
except OSError as error:
    result["tcp"] = {"error": str(error)}
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(5)
u.bind((sys.argv[4], 0))  # so that the socket's own address is known, not 0.0.0.0
try:
    u.sendto(b"?", (host, udp_port))
    seen = u.recvfrom(64)[0].decode()
    mine = u.getsockname()
    result["udp"] = {"direct": seen == f"{mine[0]}:{mine[1]}", "mark": u.getsockopt(socket.SOL_SOCKET, socket.SO_MARK)}
except OSError as error:
    result["udp"] = {"error": str(error)}
print(json.dumps(result))
"""

# Makes a TCP and a UDP socket and prints their marks; after a line on stdin, connects the one
# and sends from the other, and prints whether each went out directly.
MADE_BEFORE = """
import json, socket, sys
host, tcp_port, udp_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
t = socket.socket(); t.settimeout(5)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(5); u.bind((sys.argv[4], 0))
print(json.dumps([s.getsockopt(socket.SOL_SOCKET, socket.SO_MARK) for s in (t, u)]), flush=True)
sys.stdin.readline()
t.connect((host, tcp_port)); t.sendall(b"?")
seen, mine = t.recv(64).decode(), t.getsockname()
result = {"tcp": seen == f"{mine[0]}:{mine[1]}"}
u.sendto(b"?", (host, udp_port))
seen, mine = u.recvfrom(64)[0].decode(), u.getsockname()
result["udp"] = seen == f"{mine[0]}:{mine[1]}"
print(json.dumps(result), flush=True)
"""

DIRECT = {"direct": True, "mark": 0x7469}


def first_flows(world, program):
    result = world.run_in(world.app, program, "-c", FIRST_FLOWS, NET_ADDRESS, str(TCP_PORT), str(UDP_PORT),
                          APP_ADDRESS)
    try:
        return json.loads(result.stdout)
    except ValueError:
        return {"output": result.stdout + result.stderr}


def logged_hosts(control, rule_id):
    reply = control.message({"requestConnections": {"ruleID": rule_id}}) or {}
    return [c.get("host") for c in reply.get("connections", {}).get("_0", [])]


def main(daemon):
    return run_in_namespaces(lambda world, work: scenario(world, daemon, work), "tardigon-newprocesses-",
                             tag=f"tg37p{os.getpid() % 10000}")


def scenario(world, daemon, work):
    server = world.spawn(world.net, sys.executable, "-c", WHO_SERVER, NET_ADDRESS, str(TCP_PORT), str(UDP_PORT),
                         stdout=subprocess.PIPE, text=True)
    server.stdout.readline()
    bystander = os.path.join(work, "bystander37")
    shutil.copy(os.path.realpath(sys.executable), bystander)

    control_path = os.path.join(work, "control.sock")
    log_path = os.path.join(work, "daemon.log")
    log = open(log_path, "w")
    world.spawn(world.app, daemon, "--state-dir", os.path.join(work, "state"),
                "--control-socket", control_path, stdout=log, stderr=log)
    control = Control(control_path)
    python_rule = rule(PYTHON_IDENTIFIER, SLOW)
    check(control.start_proxy([python_rule]), "the proxy connects")
    started_log = open(log_path).read()
    if "still pass through the daemon" in started_log or "The first connection of each new process" in started_log:
        print("skipped: the kernel here cannot keep new processes away from the daemon")
        print(started_log[-2000:])
        return SKIP

    untargeted = [first_flows(world, bystander) for _ in range(NEW_PROCESSES)]
    check(all(r.get("tcp") == DIRECT for r in untargeted),
          f"{NEW_PROCESSES} new untargeted processes: the first TCP connection goes out directly "
          f"({[r.get('tcp') for r in untargeted if r.get('tcp') != DIRECT][:3]})")
    check(all(r.get("udp") == DIRECT for r in untargeted),
          f"and the first UDP datagram too "
          f"({[r.get('udp') for r in untargeted if r.get('udp') != DIRECT][:3]})")
    fastest = min(r.get("tcp_ms", 1e9) for r in untargeted)
    check(fastest < LATENCY_MS, f"unshaped ({fastest:.1f} ms round trip at best)")

    targeted = first_flows(world, sys.executable)
    check(targeted.get("tcp", {}).get("direct") is False and targeted.get("udp", {}).get("direct") is False,
          f"a new targeted process's first TCP and UDP flows pass the daemon ({targeted})")
    check(targeted.get("tcp_ms", 0) >= LATENCY_MS * 0.9,
          f"and its first connection is shaped ({targeted.get('tcp_ms', 0):.1f} ms, {LATENCY_MS} ms configured)")
    check(NET_ADDRESS in logged_hosts(control, python_rule["id"]),
          f"and logged under its rule ({logged_hosts(control, python_rule['id'])})")

    # A rule that names the other program: its next new process is caught from its first flow,
    # and a running one from the first use of sockets it made before.
    running = world.spawn(world.app, bystander, "-c", MADE_BEFORE, NET_ADDRESS, str(TCP_PORT), str(UDP_PORT),
                          APP_ADDRESS, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    made_marks = running.stdout.readline().strip()
    bystander_rule = rule("bystander37", SLOW)
    reply = control.message({"applyConfiguration": {"_0": {"rules": [python_rule, bystander_rule]}}})
    check(reply == {"ok": {}}, "a configuration naming the other program is applied")
    running.stdin.write("\n")
    running.stdin.flush()
    used = json.loads(running.stdout.readline() or "{}")
    check(made_marks == "[29801, 29801]" and used == {"tcp": False, "udp": False},
          f"sockets made before the change and used after it pass the daemon (made with {made_marks}, "
          f"direct: {used})")
    named_now = first_flows(world, bystander)
    check(named_now.get("tcp", {}).get("direct") is False and named_now.get("udp", {}).get("direct") is False,
          f"its next new process's first TCP and UDP flows pass the daemon ({named_now})")
    check(named_now.get("tcp_ms", 0) >= LATENCY_MS * 0.9,
          f"and are shaped ({named_now.get('tcp_ms', 0):.1f} ms)")
    check(NET_ADDRESS in logged_hosts(control, bystander_rule["id"]),
          f"and logged under the new rule ({logged_hosts(control, bystander_rule['id'])})")

    # And a rule taken away lets the next new process go by again.
    control.message({"applyConfiguration": {"_0": {"rules": [python_rule]}}})
    unnamed_again = first_flows(world, bystander)
    check(unnamed_again.get("tcp") == DIRECT and unnamed_again.get("udp") == DIRECT,
          f"once the rule is gone, the next new process goes out directly again ({unnamed_again})")

    control.close()
    log.flush()
    daemon_log = open(log_path).read()
    check("Sanitizer" not in daemon_log, "the daemon's log holds no sanitizer report")
    print(f"{len(failures)} failed" if failures else "all passed")
    if failures:
        print(daemon_log[-4000:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
