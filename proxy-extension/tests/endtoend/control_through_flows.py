#!/usr/bin/env python3
"""One control client stays connected and answering while 10,000 relayed TCP flows are opened
and closed through the daemon, 1,000 held open at a time. Runs in network namespaces, as root;
exits 77 (skipped) when it cannot make them. Usage: control_through_flows.py DAEMON"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "test-support", "python"))
from tardigon_netns import (NET_ADDRESS, SELECTOR_ECHO_SERVER, UNRESTRICTED, Control,  # noqa: E402
                            rule, run_in_namespaces, wait_until)

PYTHON_IDENTIFIER = os.path.basename(os.path.realpath(sys.executable))

# Opens `batch` flows, holds them all, then closes them; in even batches each first echoes one
# byte, in odd ones they stay silent, as idle connections do. Prints the count of flows that
# worked after each batch and waits for a line on stdin before the next.
FLOWS = """
import resource, socket, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
host, port, batches, batch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for b in range(batches):
    flows = []
    for _ in range(batch):
        s = socket.create_connection((host, port), timeout=10); flows.append(s)
        if b % 2 == 0:
            s.sendall(b"x")
    echoed = sum(1 for s in flows if s.recv(1) == b"x") if b % 2 == 0 else len(flows)
    for s in flows:
        s.close()
    print(echoed, flush=True)
    sys.stdin.readline()
"""


def main(daemon):
    return run_in_namespaces(lambda world, work: scenario(world, daemon, work), "tardigon-control-flows-",
                             tools=("ip", "nft"))


def scenario(world, daemon, work):
    world.spawn(world.net, sys.executable, "-c", SELECTOR_ECHO_SERVER, NET_ADDRESS, "7000",
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    control_path = os.path.join(work, "control.sock")
    log_path = os.path.join(work, "daemon.log")
    with open(log_path, "w") as log:
        process = world.spawn(world.app, daemon, "--state-dir", os.path.join(work, "state"),
                              "--control-socket", control_path, stdout=log, stderr=log)
    control = Control(control_path)
    if not control.start_proxy([rule(PYTHON_IDENTIFIER, UNRESTRICTED)]):
        print("the proxy did not connect:\n" + open(log_path).read()[-2000:])
        return 1
    listening = wait_until(lambda: world.run_in(
        world.net, sys.executable, "-c",
        f"import socket; socket.create_connection(('{NET_ADDRESS}', 7000), timeout=5)").returncode == 0, 60)
    if not listening:
        print("the echo server did not listen")
        return 1

    batches, batch = 10, 1000
    flows = world.spawn(world.app, sys.executable, "-c", FLOWS, NET_ADDRESS, "7000", str(batches), str(batch),
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    failures = []
    relayed = 0
    for b in range(batches):
        echoed = flows.stdout.readline().strip()
        if not echoed:
            failures.append(f"the flows ended in batch {b}")
            break
        relayed += int(echoed)
        try:
            status = control.call("status")
            stats = control.message({"requestStats": {}})
        except (ValueError, OSError) as e:
            failures.append(f"the control connection failed after {(b + 1) * batch} flows: {e!r}")
            break
        if status.get("status") != "connected" or not stats or "stats" not in stats:
            failures.append(f"after {(b + 1) * batch} flows: status {status}, stats {stats}")
        flows.stdin.write("next\n")
        flows.stdin.flush()
    flows.communicate(timeout=30)
    if relayed != batches * batch:
        failures.append(f"{relayed} of {batches * batch} flows echoed through the daemon")
    if process.poll() is not None:
        failures.append(f"the daemon ended ({process.returncode})")
    # The stop, with the flows' relays still winding down, is where the daemon used to fall.
    try:
        control.call("stop")
        if not control.wait_status("disconnected"):
            failures.append("the proxy did not stop")
        control.call("status")
    except (ValueError, OSError) as e:
        failures.append(f"the control connection failed at the stop: {e!r}")
    control.close()
    time.sleep(0.5)
    if process.poll() is not None:
        failures.append(f"the daemon ended at the stop ({process.returncode})")
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        time.sleep(3)  # the sanitizer's report
        print(open(log_path).read()[-6000:])
        return 1
    print(f"ok: {relayed} flows relayed, the control client answered after every 1,000 and at the stop")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
