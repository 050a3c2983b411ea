#!/usr/bin/env python3
"""What the probe library costs a process: alternating runs of the same command with and without
ZRNetworkProbe.so preloaded, medians of each and their difference, against a healthy probe server
and one that accepts and never answers; and a 200 MB download's transfer time. Prints one table.
Usage: probe_cost.py PATH/TO/ZRNetworkProbe.so [ROUNDS]
With PROBE_SERVER_PORT set, the healthy rows report to the probe server of an application already
running on that port instead of to the stand-in."""
import hashlib
import http.server
import json
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_results import not_run, record  # noqa: E402

LIBRARY = os.path.abspath(sys.argv[1])
SCALE = int(sys.argv[2]) if len(sys.argv) > 2 else 1
CURL = shutil.which("curl")
TRUE = shutil.which("true")
BIG = 200 * 1000 * 1000


class ProbeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self):
        data = b'{"failures":[],"offline":false}' if self.path.startswith("/config") else b"{}"
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.reply()

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.reply()


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def in_own_process(start, *args):
    """Runs a server in a process of its own, as the servers a probed app talks to are: one
    interpreter lock shared by the servers and the timing loop made each wait for the others.
    Returns the port that `start` gives."""
    context = multiprocessing.get_context("fork")
    receiving, sending = context.Pipe(duplex=False)

    def run():
        sending.send(start(*args))
        threading.Event().wait()

    context.Process(target=run, daemon=True).start()
    return receiving.recv()


def big_file_server(path):
    """Sends the file with sendfile to every connection, after a minimal HTTP head."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def one(connection):
        with connection, open(path, "rb") as f:
            connection.recv(65536)
            connection.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {BIG}\r\n"
                               "Connection: close\r\n\r\n".encode())
            connection.sendfile(f)

    def accept():
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=one, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def timed(command, env):
    """Wall time, and the CPU time the process itself used (less swayed by a busy machine)."""
    started = time.perf_counter()
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    output = process.stdout.read()
    process.stdout.close()
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    return time.perf_counter() - started, output, usage.ru_utime + usage.ru_stime


def alternating(command, port, rounds):
    plain_env = dict(os.environ)
    plain_env.pop("LD_PRELOAD", None)
    probed_env = dict(plain_env, LD_PRELOAD=LIBRARY, ZR_PROBE_PORT=str(port))
    plain, probed = [], []
    for i in range(rounds):
        # Alternating, and each pair in both orders, so drift in the machine's load hits both.
        order = [(plain, plain_env), (probed, probed_env)]
        for times, env in order if i % 2 == 0 else reversed(order):
            wall, _, cpu = timed(command, env)
            times.append((wall, cpu))
    median = lambda runs, i: statistics.median(run[i] for run in runs)  # noqa: E731
    return median(plain, 0), median(probed, 0), median(plain, 1), median(probed, 1)


rows = []


def row(name, plain, probed, aim, ok, cpu=None):
    cpu_text = f"{(cpu[1] - cpu[0]) * 1000:+.1f}" if cpu else ""
    rows.append((name, f"{plain * 1000:.1f}", f"{probed * 1000:.1f}",
                 f"{(probed - plain) * 1000:+.1f}", f"{probed / plain:.3f}", cpu_text, aim,
                 "yes" if ok else "NO"))
    print(f"  {name}: {plain * 1000:.1f} ms -> {probed * 1000:.1f} ms", flush=True)
    record(f"Probe: {name}", f"{(probed - plain) * 1000:+.1f} ms ({probed / plain:.3f}x)",
           "≤ " + (aim if aim.startswith("+") else "+" + aim), ok)


def main():
    if not CURL or not TRUE:
        print("skip - no curl")
        not_run("Probe", "+1 ms off the network", "needs curl and true")
        return 0
    tiny = f"http://127.0.0.1:{in_own_process(lambda: serve(QuietFiles).server_address[1])}/"
    port = int(os.environ.get("PROBE_SERVER_PORT", "0")) or in_own_process(
        lambda: serve(ProbeHandler).server_address[1])
    stalled = socket.socket()  # accepts through its backlog, never answers
    stalled.bind(("127.0.0.1", 0))
    stalled.listen(64)
    stalled_port = stalled.getsockname()[1]
    curl = [CURL, "-sS", "-o", os.devnull]

    print("== probe cost per process (medians of alternating runs)", flush=True)
    p, q, pc, qc = alternating([TRUE], port, 200 * SCALE)
    row("healthy server: true", p, q, "+1 ms", q - p <= 0.001, (pc, qc))
    p, q, pc, qc = alternating(curl + [tiny], port, 40 * SCALE)
    row("healthy server: curl tiny GET", p, q, "+10 ms", q - p <= 0.010, (pc, qc))
    p, q, pc, qc = alternating([TRUE], stalled_port, 200 * SCALE)
    row("stalled server: true", p, q, "+1 ms", q - p <= 0.001, (pc, qc))
    # The first transfer waits for the configuration up to 1 s and the exit flush has 1 s; on
    # top of them the probe's own start, as with a healthy server.
    p, q, pc, qc = alternating(curl + [tiny], stalled_port, 6 * SCALE)
    row("stalled server: curl tiny GET", p, q, "+1000+1000+10 ms", q - p <= 2.010, (pc, qc))

    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "big")
        with open(source, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(BIG // len(block)):
                f.write(block)
            f.write(block[:BIG % len(block)])
        big = f"http://127.0.0.1:{in_own_process(big_file_server, source)}/big"
        out = os.path.join(scratch, "out")
        plain_env = dict(os.environ)
        plain_env.pop("LD_PRELOAD", None)
        probed_env = dict(plain_env, LD_PRELOAD=LIBRARY, ZR_PROBE_PORT=str(port))
        times = {"plain": [], "probed": []}
        cpu = {"plain": [], "probed": []}
        digests = set()
        for i in range(11 * SCALE):
            for name in (["plain", "probed"] if i % 2 == 0 else ["probed", "plain"]):
                env = plain_env if name == "plain" else probed_env
                _, output, used = timed(curl[:-2] + ["-o", out, "-w", "%{time_total}", big], env)
                times[name].append(float(output))
                cpu[name].append(used)
                with open(out, "rb") as f:
                    digests.add((os.path.getsize(out), hashlib.file_digest(f, "sha256").hexdigest()))
        p, q = statistics.median(times["plain"]), statistics.median(times["probed"])
        row("200 MB download: transfer time", p, q, "2 %", q <= p * 1.02 and len(digests) == 1,
            (statistics.median(cpu["plain"]), statistics.median(cpu["probed"])))
        print(f"  bytes unchanged: {len(digests) == 1} ({json.dumps(sorted(digests)[0][0])} bytes)")

    header = ("measurement", "unprobed ms", "probed ms", "difference", "ratio", "cpu difference",
              "aim", "met")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    print()
    for r in [header] + rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
