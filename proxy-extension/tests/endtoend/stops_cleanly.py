#!/usr/bin/env python3
"""The daemon stopped while its proxy runs ends every thread before it exits.

Round after round, in a namespace made here: the real daemon starts its proxy, an app streams from
a server behind a veth through it, a control client stays connected, and SIGTERM stops the daemon.
Each stop must end with status 0 and nothing in the daemon's output from a sanitizer: a thread that
still handles a flow while static objects are destroyed reports undefined behaviour there (a
sanitizer build, whose undefined-behaviour checks end the process). Exit status 77 means the machine
cannot make namespaces (the test is skipped, not passed).
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "test-support", "python"))
from tardigon_netns import NET_ADDRESS, Control, check, failures, manager, rule, run_in_namespaces  # noqa: E402

ROUNDS = 40
PORT = 7141
PYTHON_IDENTIFIER = os.path.basename(os.path.realpath(sys.executable))

# Sends to every connection until it goes.
SOURCE = """
import socket, sys, threading
def send(c):
    try:
        while True:
            c.sendall(b"x" * 65536)
    except OSError:
        pass
    c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(64)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=send, args=(c,), daemon=True).start()
"""

# Reads on several connections until they end; says "streaming" once bytes came on each, so that
# the daemon's threads are busy relaying when it stops, or why not, and ends.
SINK = """
import os, socket, sys, threading, time
count = int(sys.argv[3])
lock = threading.Lock()
waiting = [count]
def failed(why):
    print("failed: " + why, flush=True)
    os._exit(1)
def read():
    # A connection refused or cut before its first bytes is tried again for a while: what is
    # checked here is the stop, not the start.
    deadline = time.monotonic() + 30
    said = False
    why = ""
    while not said and time.monotonic() < deadline:
        try:
            c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
            while True:
                data = c.recv(65536)
                if not data:
                    why = "closed before any bytes came"
                    break
                if not said:
                    said = True
                    with lock:
                        waiting[0] -= 1
                        if waiting[0] == 0:
                            print("streaming", flush=True)
        except OSError as error:
            why = str(error)
        if not said:
            time.sleep(0.1)
    if not said:
        failed(why)
for _ in range(count):
    threading.Thread(target=read, daemon=True).start()
sys.stdin.read()
"""
FLOWS = 8


def main(daemon):
    return run_in_namespaces(lambda world, work: scenario(world, daemon, work), "tardigon-stops-",
                             tools=("ip", "nft"), tag=f"tgst{os.getpid() % 10000}")


def scenario(world, daemon, work):
    source = world.spawn(world.net, sys.executable, "-c", SOURCE, NET_ADDRESS, str(PORT),
                         stdout=subprocess.PIPE, text=True)
    source.stdout.readline()
    control_path = os.path.join(work, "control.sock")
    state = os.path.join(work, "state")
    saved = manager({"rules": [rule(PYTHON_IDENTIFIER)]})
    for number in range(ROUNDS):
        log_path = os.path.join(work, f"daemon-{number}.log")
        with open(log_path, "w") as log:
            process = world.spawn(world.app, daemon, "--state-dir", state, "--control-socket", control_path,
                                  stdout=log, stderr=log)
        control = Control(control_path)
        if number == 0:
            control.call("save", manager=saved)
            control.call("start")
        # From the second round on, the saved manager starts the proxy by itself.
        connected = control.wait_status("connected")
        sink = world.spawn(world.app, sys.executable, "-c", SINK, NET_ADDRESS, str(PORT), str(FLOWS),
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        said = sink.stdout.readline().strip()
        streaming = said == "streaming"
        process.terminate()
        try:
            status = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            status = process.wait()
        control.close()
        sink.kill()
        sink.wait()
        output = open(log_path).read()
        clean = status == 0 and "Sanitizer" not in output and "runtime error" not in output
        if not (connected and streaming and clean):
            check(connected, f"round {number}: the proxy connects")
            check(streaming, f"round {number}: the app streams through the daemon ({said})")
            check(clean, f"round {number}: the daemon stops with status 0 and no sanitizer report "
                         f"(status {status})\n{output[-4000:]}")
            break
    else:
        check(True, f"{ROUNDS} stops with the proxy running and an app streaming: status 0, no sanitizer report")
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
