"""Network namespaces, the daemon's control socket, rule building and the checks and waits of a
test script, shared by the end-to-end tests and the relay benchmarks. Everything here runs as
root."""
import base64
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

# Not a private range: relays treat local networks apart (no failure modes there).
APP_ADDRESS, NET_ADDRESS = "198.18.0.1", "198.18.0.2"
# IPv6 beside it on the same veth, from the documentation range.
APP6_ADDRESS, NET6_ADDRESS = "2001:db8:77::1", "2001:db8:77::2"
UNRESTRICTED = {"latencyMs": 0, "jitterMs": 0, "lossPercent": 0}
# The exit status ctest counts as skipped, not passed.
SKIP = 77

# What check() found wrong in this process; a script's status is 1 when any.
failures = []


def check(condition, message):
    print(("ok    " if condition else "FAIL  ") + message, flush=True)
    if not condition:
        failures.append(message)
    return condition


def wait_until(predicate, seconds):
    """The predicate's first true value within `seconds`, or its last one."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.2)


def private_display_sockets():
    """A folder of X sockets of this private mount namespace's own. An X server in a network
    namespace of its own finds every display free (-displayfd gives it :0) and would put its
    socket file in the machine's /tmp/.X11-unix in place of that of the machine's :0 or of
    another test's, and remove it when it ends, cutting off whoever reaches that display
    through the file."""
    os.makedirs("/tmp/.X11-unix", exist_ok=True)
    subprocess.run(("mount", "-t", "tmpfs", "-o", "mode=1777", "tardigon-x11", "/tmp/.X11-unix"),
                   check=True)


def stop_process(process, seconds):
    """SIGTERM, and SIGKILL for a process still running `seconds` later."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def run(*args, check_status=True, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if check_status and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {result.stderr.strip()}")
    return result


def print_table(rows):
    """The benchmarks' closing table: (measurement, value, aim) rows in Markdown."""
    if not rows:
        return
    width = max(len(r[0]) for r in rows)
    print("\n| measurement".ljust(width + 3) + " | value | aim |")
    print("|" + "-" * (width + 2) + "|---|---|")
    for name, value, aim in rows:
        print(f"| {name.ljust(width)} | {value} | {aim} |")


def rule(identifier, conditions=None, failure=None, hosts=None):
    value = {"id": str(uuid.uuid4()).upper(), "appIdentifier": identifier, "displayName": identifier}
    if hosts is not None:
        value["hosts"] = {"mode": "only", "patterns": hosts}
    if failure is not None:
        value["failure"] = failure
    value["isEnabled"] = True
    value["profile"] = {"shape": {"constant": {"_0": conditions or UNRESTRICTED}}}
    return value


class Namespaces:
    def __init__(self, tag=None):
        # A test of its own tag never meets another's namespaces when they run at once: the whole
        # process number, not a part that another test's number can share. With "a"/"n" and "v"
        # added, a link's name stays within the kernel's 15 characters (pids have 7 digits at most).
        tag = tag or f"tg{os.getpid()}"
        self.app, self.net = f"{tag}a", f"{tag}n"
        self.processes = []

    def __enter__(self):
        run("ip", "netns", "add", self.app)
        run("ip", "netns", "add", self.net)
        run("ip", "link", "add", f"{self.app}v", "type", "veth", "peer", "name", f"{self.net}v")
        run("ip", "link", "set", f"{self.app}v", "netns", self.app)
        run("ip", "link", "set", f"{self.net}v", "netns", self.net)
        for ns, address, address6 in ((self.app, APP_ADDRESS, APP6_ADDRESS), (self.net, NET_ADDRESS, NET6_ADDRESS)):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", f"{address}/24", "dev", f"{ns}v")
            # nodad: usable at once rather than after duplicate detection.
            run("ip", "-n", ns, "addr", "add", f"{address6}/64", "dev", f"{ns}v", "nodad", check_status=False)
            run("ip", "-n", ns, "link", "set", f"{ns}v", "up")
        return self

    def __exit__(self, *exc):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        for ns in (self.app, self.net):
            run("ip", "netns", "del", ns, check_status=False)

    def spawn(self, ns, *args, **kwargs):
        process = subprocess.Popen(("ip", "netns", "exec", ns) + args, **kwargs)
        self.processes.append(process)
        return process

    def run_in(self, ns, *args, timeout=60):
        return run("ip", "netns", "exec", ns, *args, check_status=False, timeout=timeout)


def run_in_namespaces(scenario, work_prefix, tools=("ip",), tag=None):
    """An end-to-end test's frame: scenario(world, work) in namespaces and a work folder of its
    own, both removed after. SKIP, and the reason printed, when not root, when a tool is missing
    or when the machine cannot make namespaces."""
    if os.geteuid() != 0:
        print("skipped: the test needs root to make network namespaces")
        return SKIP
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            return SKIP
    work = tempfile.mkdtemp(prefix=work_prefix)
    try:
        with Namespaces(tag) as world:
            return scenario(world, work)
    except (RuntimeError, subprocess.CalledProcessError) as error:
        if "netns" in str(error) or "Operation not permitted" in str(error):
            print(f"skipped: cannot make network namespaces here ({error})")
            return SKIP
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)


class Control:
    """A client of the daemon's control socket: one JSON object per line each way."""

    def __init__(self, path, seconds=60):
        # A daemon just started may take seconds to listen on a busy machine: wait for the
        # connect to succeed, and say so when it never does rather than fail at the first call.
        deadline = time.monotonic() + seconds
        while True:
            self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.socket.connect(path)
                break
            except OSError as error:
                self.socket.close()
                if time.monotonic() > deadline:
                    raise RuntimeError(f"the control socket {path} did not accept a connection "
                                       f"within {seconds} s: {error}") from error
                time.sleep(0.05)
        self.file = self.socket.makefile("r")
        self.next_id = 1

    def call(self, op, **fields):
        request = {"id": self.next_id, "op": op, **fields}
        self.next_id += 1
        self.socket.sendall((json.dumps(request) + "\n").encode())
        while True:
            answer = json.loads(self.file.readline())
            if answer.get("id") == request["id"]:
                return answer

    def message(self, message):
        data = self.call("message", data=json.dumps(message))["data"]
        return None if data is None else json.loads(data)

    def start_proxy(self, rules):
        """Saves a manager with these rules and starts its proxy; whether the proxy connected."""
        self.call("save", manager=manager({"rules": rules}))
        self.call("start")
        return self.wait_status("connected")

    def wait_status(self, status, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.call("status")["status"] == status:
                return True
            time.sleep(0.05)
        return False

    def close(self):
        self.socket.close()


def manager(configuration):
    data = base64.b64encode(json.dumps(configuration).encode()).decode()
    return {"enabled": True, "onDemandEnabled": True,
            "providerBundleIdentifier": "com.orvendal.Tardigon.ProxyExtension",
            "serverAddress": "Tardigon", "localizedDescription": "Tardigon",
            "providerConfiguration": {"configuration": {"data": data}}}




# Servers for ADMISSION_PROBE: argv host, TCP port, UDP port; echo one byte back on each.
ECHO_SERVERS = """
import socket, sys, threading
host, tcp_port, udp_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((host, udp_port))
    while True:
        data, peer = s.recvfrom(2048); s.sendto(data, peer)
def serve(c):
    while True:
        data = c.recv(65536)
        if not data: break
        c.sendall(data)
    c.close()
threading.Thread(target=udp, daemon=True).start()
server = socket.socket(); server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((host, tcp_port)); server.listen(1024)
while True:
    c, _ = server.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
"""

# A TCP echo server on one thread for all connections, so that 10,000 held flows cost no thread
# each. Arguments: host, port.
SELECTOR_ECHO_SERVER = """
import selectors, socket, sys
server = socket.socket(); server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((sys.argv[1], int(sys.argv[2]))); server.listen(4096); server.setblocking(False)
sel = selectors.DefaultSelector(); sel.register(server, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj is server:
            try:
                c, _ = server.accept(); c.setblocking(False)
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sel.register(c, selectors.EVENT_READ)
            except OSError:
                pass
            continue
        c = key.fileobj
        try:
            data = c.recv(65536)
        except OSError:
            data = b""
        if data:
            c.send(data)
        else:
            sel.unregister(c); c.close()
"""

# The time, in ms, of a new TCP connection with one byte there and back, and of one UDP round
# trip on a fresh socket: COUNT of each from one process, and a fifth as many from processes
# forked for a single one (whose first socket the daemon has never seen). Prints JSON.
ADMISSION_PROBE = """
import json, os, socket, sys, time
host, tcp_port, udp_port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def tcp_once():
    t = time.perf_counter()
    s = socket.create_connection((host, tcp_port), timeout=5); s.sendall(b"x"); s.recv(1)
    elapsed = time.perf_counter() - t
    s.close()
    return elapsed * 1000
def udp_once():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2)
    t = time.perf_counter()
    try:
        s.sendto(b"x", (host, udp_port)); s.recvfrom(16)
    except OSError:
        return 2000.0
    finally:
        s.close()
    return (time.perf_counter() - t) * 1000
def in_child(f):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, str(f()).encode())
        os._exit(0)
    os.close(w)
    data = os.read(r, 64)
    os.close(r)
    os.waitpid(pid, 0)
    return float(data or 2000.0)
result = {"tcp": [], "udp": [], "tcp new process": [], "udp new process": []}
for _ in range(count):
    result["tcp"].append(tcp_once())
    result["udp"].append(udp_once())
for _ in range(max(count // 5, 5)):
    result["tcp new process"].append(in_child(tcp_once))
    result["udp new process"].append(in_child(udp_once))
print(json.dumps(result))
"""

# Keeps COUNT processes (children of one), each with DESCRIPTORS open descriptors, alive until
# its stdin closes; prints "ready".
IDLE_PROCESSES = """
import os, sys, time
count, descriptors = int(sys.argv[1]), int(sys.argv[2])
children = []
for _ in range(count):
    pid = os.fork()
    if pid == 0:
        held = [os.dup(0) for _ in range(descriptors)]
        os.read(0, 1)
        os._exit(0)
    children.append(pid)
print("ready", flush=True)
sys.stdin.read()
for pid in children:
    os.waitpid(pid, 0)
"""


def admission_samples(world, host, tcp_port, udp_port, count):
    """Every time in ms per kind of ADMISSION_PROBE, run as an app in world.app."""
    result = world.run_in(world.app, sys.executable, "-c", ADMISSION_PROBE, host, str(tcp_port), str(udp_port),
                          str(count), timeout=300)
    return json.loads(result.stdout)


def admission_times(world, host, tcp_port, udp_port, count):
    """Median ms per kind of ADMISSION_PROBE, run as an app in world.app."""
    times = admission_samples(world, host, tcp_port, udp_port, count)
    return {kind: statistics.median(values) for kind, values in times.items()}
