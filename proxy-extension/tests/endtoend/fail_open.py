#!/usr/bin/env python3
"""The daemon killed with SIGKILL takes its interception with it.

In a namespace made here, one app that a rule names and one that no rule names keep connecting
to a server behind a veth that answers with the address it sees. The daemon is killed; both apps
must connect directly (the server sees their own address and port, and no mark is on the socket)
within 100 ms of the daemon's end, and nothing of the daemon may stay in the kernel: no table or
set, no routing rule or route, no BPF program, link or map. Exit status 77 means the machine cannot make
namespaces (the test is skipped, not passed).
"""
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "test-support", "python"))
from tardigon_netns import NET_ADDRESS, Control, check, failures, manager, rule, run_in_namespaces  # noqa: E402

PORT = 7137
PYTHON_IDENTIFIER = os.path.basename(os.path.realpath(sys.executable))
# From the moment the kernel has ended the daemon (its table goes as its last socket closes).
BOUND_MS = 100
# From the kill: on a busy machine, or with a sanitizer's large memory, the kernel itself takes
# a while to end the process; this bound only shows that the kill frees the apps.
KILL_BOUND_MS = 1500


# Answers each connection's first byte with the peer address it sees, then closes it.
WHO_SERVER = """
import socket, sys, threading
def answer(c, peer):
    try:
        c.settimeout(5)
        c.recv(1)
        c.sendall(f"{peer[0]}:{peer[1]}\\n".encode())
    except OSError:
        pass
    c.close()
server = socket.socket(); server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((sys.argv[1], int(sys.argv[2]))); server.listen(1024)
print("ready", flush=True)
while True:
    threading.Thread(target=answer, args=server.accept(), daemon=True).start()
"""

# Connects twice (for an app no rule names, the kernel keeps both away from the daemon, or the
# second once the daemon declined the first where it cannot tell at once), prints both, then
# waits for the moment of the kill on stdin and connects until a connection goes out directly;
# prints the ms from the kill. Each connection sends a byte first, as a client's request would.
# One that the kernel handed to the daemon's listener in the moment the daemon was dying gets no
# answer, so those attempts give up after 20 ms. Told once more on stdin, it connects again and
# prints that connection.
APP = """
import json, socket, sys, time
host, port = sys.argv[1], int(sys.argv[2])
def attempt(timeout=5):
    s = socket.socket(); s.settimeout(timeout)
    try:
        s.connect((host, port))
        s.sendall(b"?")
        mine = s.getsockname()
        seen = s.makefile().readline().strip()
        return {"direct": seen == f"{mine[0]}:{mine[1]}", "mark": s.getsockopt(socket.SOL_SOCKET, socket.SO_MARK)}
    except OSError as error:
        return {"direct": False, "error": str(error)}
    finally:
        s.close()
print(json.dumps([attempt(), attempt()]), flush=True)
killed = float(sys.stdin.readline())
tries = 0
while time.monotonic() - killed < 5:
    tries += 1
    result = attempt(0.02)
    if result["direct"]:
        result["ms"] = (time.monotonic() - killed) * 1000
        result["tries"] = tries
        print(json.dumps(result), flush=True)
        break
    time.sleep(0.001)
else:
    print(json.dumps({"ms": None, "tries": tries, "last": result}), flush=True)
sys.stdin.readline()
print(json.dumps(attempt()), flush=True)
"""


def bpf_ids(pid):
    """The BPF programs, links and maps the process holds, from its descriptors' fdinfo."""
    ids = {"prog_id": set(), "link_id": set(), "map_id": set()}
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                for line in info:
                    key, _, value = line.partition(":")
                    if key in ids:
                        ids[key].add(int(value))
        except OSError:
            pass
    return ids


def bpf_alive(kind, number):
    """Whether the kernel still knows the BPF object (BPF_*_GET_FD_BY_ID)."""
    command = {"prog_id": 13, "map_id": 14, "link_id": 30}[kind]
    attr = (ctypes.c_uint32 * 4)(number, 0, 0, 0)
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.syscall(321, command, ctypes.byref(attr), ctypes.sizeof(attr))  # __NR_bpf, x86-64
    if fd >= 0:
        os.close(fd)
        return True
    return False


def leftovers(world):
    ruleset = world.run_in(world.app, "nft", "list", "ruleset").stdout.strip()
    found = {"nftables": ruleset} if ruleset else {}
    for family in ("-4", "-6"):
        rules = [line for line in world.run_in(world.app, "ip", family, "rule", "list").stdout.splitlines()
                 if "0x7468" in line or "7467" in line]
        routes = world.run_in(world.app, "ip", family, "route", "show", "table", "7467").stdout.strip()
        if rules:
            found[f"rules {family}"] = rules
        if routes:
            found[f"routes {family}"] = routes
    return found


def main(daemon):
    return run_in_namespaces(lambda world, work: scenario(world, daemon, work), "tardigon-failopen-",
                             tools=("ip", "nft"), tag=f"tg37f{os.getpid() % 10000}")


def scenario(world, daemon, work):
    server = world.spawn(world.net, sys.executable, "-c", WHO_SERVER, NET_ADDRESS, str(PORT),
                         stdout=subprocess.PIPE, text=True)
    server.stdout.readline()
    # The app no rule names is the same interpreter under another file name.
    bystander = os.path.join(work, "bystander37")
    shutil.copy(os.path.realpath(sys.executable), bystander)

    control_path = os.path.join(work, "control.sock")
    log_path = os.path.join(work, "daemon.log")
    log = open(log_path, "w")
    daemon_process = world.spawn(world.app, daemon, "--state-dir", os.path.join(work, "state"),
                                 "--control-socket", control_path, stdout=log, stderr=log)
    control = Control(control_path)
    check(control.call("save", manager=manager({"rules": [rule(PYTHON_IDENTIFIER)]})).get("error") is None,
          "the manager is saved")
    control.call("start")
    check(control.wait_status("connected"), "the proxy connects")
    started_log = open(log_path).read()
    hooks = "still pass through the daemon" not in started_log
    # Where the kernel can tell at once that no rule names a process, not even the first passes.
    first_direct = hooks and "The first connection of each new process" not in started_log

    apps = {}
    for name, program in (("targeted", sys.executable), ("untargeted", bystander)):
        apps[name] = world.spawn(world.app, program, "-c", APP, NET_ADDRESS, str(PORT),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    before = {name: json.loads(app.stdout.readline()) for name, app in apps.items()}
    check(not before["targeted"][0]["direct"] and not before["targeted"][1]["direct"],
          f"the targeted app's connections pass the daemon while it runs ({before['targeted']})")
    if first_direct:
        check(before["untargeted"][0] == {"direct": True, "mark": 0x7469},
              f"the untargeted app's first connection goes out directly with the kernel's mark "
              f"({before['untargeted'][0]})")
    else:
        check(not before["untargeted"][0]["direct"], f"the untargeted app's first connection passes the "
                                                     f"daemon ({before['untargeted'][0]})")
    if hooks:
        check(before["untargeted"][1] == {"direct": True, "mark": 0x7469},
              f"its second goes out directly with the kernel's mark ({before['untargeted'][1]})")

    held = bpf_ids(daemon_process.pid)
    if hooks:
        check(all(held.values()), f"the daemon holds BPF programs, links and maps ({held})")
    rules_before = leftovers(world)
    check("nftables" in rules_before and "rules -4" in rules_before,
          f"the daemon's table and routing rules are in force ({sorted(rules_before)})")

    control.close()
    killed = time.monotonic()
    os.kill(daemon_process.pid, signal.SIGKILL)
    ended = {}

    def reap():
        daemon_process.wait()
        ended["ms"] = (time.monotonic() - killed) * 1000

    reaper = threading.Thread(target=reap)
    reaper.start()
    for app in apps.values():
        app.stdin.write(f"{killed}\n")
        app.stdin.flush()
    after = {name: json.loads(app.stdout.readline() or "{}") for name, app in apps.items()}
    reaper.join()
    for name, result in after.items():
        ms = result.get("ms")
        check(ms is not None and ms <= KILL_BOUND_MS,
              f"the {name} app connects directly within {KILL_BOUND_MS} ms of the kill ({result})")
        check(ms is not None and ms - ended["ms"] <= BOUND_MS,
              f"the {name} app connects directly within {BOUND_MS} ms of the daemon's end "
              f"(ended {ended['ms']:.1f} ms after the kill; {result})")

    # The routing rules go with a helper a moment later; the BPF objects once the kernel frees them.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and leftovers(world):
        time.sleep(0.05)
    check(not leftovers(world), f"no table, set, routing rule or route is left ({leftovers(world)})")
    alive = {}
    while True:
        alive = {kind: [n for n in numbers if bpf_alive(kind, n)] for kind, numbers in held.items()}
        if not any(alive.values()) or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    check(not any(alive.values()), f"no BPF program, link or map of the daemon is left ({alive})")
    for name, app in apps.items():
        app.stdin.write("\n")
        app.stdin.flush()
        result = json.loads(app.stdout.readline() or "{}")
        check(result == {"direct": True, "mark": 0},
              f"the {name} app's next socket goes out directly without a mark ({result})")

    log.flush()
    daemon_log = open(log_path).read()
    check("Sanitizer" not in daemon_log, "the daemon's log holds no sanitizer report")
    print(f"{len(failures)} failed" if failures else "all passed")
    if failures:
        print(daemon_log[-4000:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
