#!/usr/bin/env python3
"""End-to-end relay measurements in network namespaces, as root: iperf3 direct, through socat (a
plain user-space relay, the floor to beat) and through the extension daemon; goodput against the
configured rate; added round-trip latency; admission rate; memory per idle flow. Prints one
table. Usage: relay_end_to_end.py DAEMON"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test-support", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tardigon_netns import (ECHO_SERVERS, IDLE_PROCESSES, NET_ADDRESS, UNRESTRICTED, Control,  # noqa: E402
                            Namespaces, admission_samples, manager, print_table, rule)
from tardigon_netns import SELECTOR_ECHO_SERVER as ECHO_SERVER  # noqa: E402
from bench_results import not_run, record  # noqa: E402

PYTHON_IDENTIFIER = os.path.basename(os.path.realpath(sys.executable))
rows = []


AREAS = {"Relay": ">= 0.8 for 4 streams", "Admission": ">= 3000 flows/s quiet, 1 client",
         "Untargeted apps": "<= 0.2 ms p50 per new process"}


def row(name, value, aim="", met=None):
    rows.append((name, value, aim))
    print(f"  {name}: {value}", flush=True)
    # Only rows with a verdict of their own go to the summary: the 1-stream and 8-client rows
    # show their neighbours' aims.
    if met is not None:
        area = "Admission" if name.startswith("admission") else \
            "Untargeted apps" if name.startswith("untargeted") else "Relay"
        record(f"{area}: {name.removeprefix('admission ').removeprefix('untargeted ')}", value, aim, met)


def skip(why):
    print(f"relay measurements {why}; skipped")
    for area, aim in AREAS.items():
        not_run(area, aim, why)
    return 0


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def context_switches(pid):
    """Context switches of all of a process's threads so far: each is a wake-up, which on a virtual
    machine costs more than the work of a small flow."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            for line in open(f"/proc/{pid}/task/{task}/status"):
                if "ctxt_switches" in line:
                    total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def iperf(world, host, port, streams, reverse=False, seconds=4):
    args = ["iperf3", "-c", host, "-p", str(port), "-t", str(seconds), "-P", str(streams), "-J"]
    if reverse:
        args.append("-R")
    # An iperf3 server runs one test at a time and can still be closing the last one, whose bytes
    # a shaped relay is still passing on, when the next begins: that one is refused, and retried.
    for _ in range(20):
        result = world.run_in(world.app, *args, timeout=seconds + 30)
        try:
            report = json.loads(result.stdout)
        except ValueError:
            return float("nan")
        if "busy" not in report.get("error", ""):
            break
        time.sleep(0.5)
    try:
        return report["end"]["sum_received"]["bits_per_second"] / 1e6
    except KeyError:
        return float("nan")


# Four streams are measured as four iperf3 client/server pairs of one stream each, started
# together: iperf3 3.12 runs every stream of one test in one thread, so with -P 4 that one thread
# shares a core with everything else and becomes the limit, direct and relayed alike.
PAIR_PORTS = (5201, 5211, 5212, 5213)
SOCAT_PORTS = (5202, 5221, 5222, 5223)


def iperf_pairs(world, host, ports, seconds=4):
    """Mbit/s summed over one-stream iperf3 tests run at once, one per server port."""
    clients = [world.spawn(world.app, "iperf3", "-c", host, "-p", str(port), "-t", str(seconds), "-J",
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for port in ports]
    total = 0.0
    for client in clients:
        out, _ = client.communicate(timeout=seconds + 30)
        try:
            total += json.loads(out)["end"]["sum_received"]["bits_per_second"] / 1e6
        except (ValueError, KeyError):
            total = float("nan")
    return total


def streams_through(world, host, port, ports, streams, seconds=4):
    return iperf(world, host, port, 1, seconds=seconds) if streams == 1 else \
        iperf_pairs(world, host, ports, seconds=seconds)


def round_trips(world, port, count=200):
    script = f"""
import socket, time, json
s = socket.create_connection(("{NET_ADDRESS}", {port}))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
times = []
for _ in range({count}):
    t = time.perf_counter(); s.sendall(b"x"); s.recv(1); times.append(time.perf_counter() - t)
print(json.dumps(times))
"""
    result = world.run_in(world.app, sys.executable, "-c", script, timeout=120)
    times = sorted(json.loads(result.stdout)[10:])
    return times[len(times) // 2] * 1000, times[int(len(times) * 0.99)] * 1000


# Each admission run has a server port of its own. A relayed flow leaves two connections in
# TIME_WAIT toward its server, and past about 14,000 of them toward one port (connect takes the
# even half of the source ports first) every later connect there, direct ones too, runs at a
# tenth of its rate while the kernel searches for a free port.
# One run of 2,000 flows swings by a sixth either way from run to run on a quiet machine: a rate
# is the median of three.
ADMISSION_RUNS, ADMISSION_FLOWS = 3, 2000
ADMISSION_PORTS = {key: tuple(range(base, base + ADMISSION_RUNS))
                   for key, base in {("direct", 1): 7010, ("direct", 8): 7020,
                                     ("daemon", 1): 7030, ("daemon", 8): 7040}.items()}


def admission_rate(world, port, count=ADMISSION_FLOWS, clients=1):
    """New TCP connections per second, each sending and getting back one byte, from `clients`
    processes at once."""
    script = f"""
import os, socket, time
def run(n):
    for _ in range(n):
        s = socket.create_connection(("{NET_ADDRESS}", {port})); s.sendall(b"x"); s.recv(1); s.close()
each = {count} // {clients}
t = time.perf_counter()
children = []
for _ in range({clients}):
    pid = os.fork()
    if pid == 0:
        run(each); os._exit(0)
    children.append(pid)
for pid in children:
    os.waitpid(pid, 0)
print(each * {clients} / (time.perf_counter() - t))
"""
    return float(world.run_in(world.app, sys.executable, "-c", script, timeout=120).stdout or "nan")


def admission_rates(world, kind, clients):
    """The rate of each of the admission runs of `kind` ("direct" or "daemon")."""
    return [admission_rate(world, port, clients=clients) for port in ADMISSION_PORTS[kind, clients]]


HOLD_FLOWS = """
import resource, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (int(sys.argv[3]) + 100, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
flows = [socket.create_connection((sys.argv[1], int(sys.argv[2]))) for _ in range(int(sys.argv[3]))]
print("open", flush=True)
sys.stdin.readline()
"""


def main(daemon):
    if os.geteuid() != 0:
        return skip("need root (network namespaces)")
    for tool in ("iperf3", "socat", "nft"):
        if shutil.which(tool) is None:
            return skip(f"need {tool}")
    work = tempfile.mkdtemp(prefix="tardigon-bench-")
    try:
        with Namespaces() as world:
            measure(world, daemon, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print_table(rows)
    return 0


def measure(world, daemon, work):
    for server, relay in zip(PAIR_PORTS, SOCAT_PORTS):
        world.spawn(world.net, "iperf3", "-s", "-B", NET_ADDRESS, "-p", str(server),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        world.spawn(world.app, "socat", f"TCP-LISTEN:{relay},bind=127.0.0.1,fork,reuseaddr",
                    f"TCP:{NET_ADDRESS}:{server}", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for port in (7000,) + tuple(p for ports in ADMISSION_PORTS.values() for p in ports):
        world.spawn(world.net, sys.executable, "-c", ECHO_SERVER, NET_ADDRESS, str(port),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Every measurement runs beside the same 1,000 idle processes. Just forked, they still copy
    # the pages they touch for a while: nothing is timed until that has settled.
    idle = world.spawn(world.app, sys.executable, "-c", IDLE_PROCESSES, "1000", "5", stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, text=True)
    idle.stdout.readline()
    time.sleep(2)
    try:
        measure_beside_idle(world, daemon, work)
    finally:
        idle.communicate("")


def measure_beside_idle(world, daemon, work):
    print("direct and through socat", flush=True)
    direct = {p: streams_through(world, NET_ADDRESS, 5201, PAIR_PORTS, p) for p in (1, 4)}
    direct_one_process = iperf(world, NET_ADDRESS, 5201, 4)
    socat = {p: streams_through(world, "127.0.0.1", 5202, SOCAT_PORTS, p) for p in (1, 4)}
    direct_rtt = round_trips(world, 7000)
    direct_rate = {c: statistics.median(admission_rates(world, "direct", c)) for c in (1, 8)}

    state, control_path = os.path.join(work, "state"), os.path.join(work, "control.sock")
    daemon_log = open(os.path.join(work, "daemon.log"), "w")
    process = world.spawn(world.app, daemon, "--state-dir", state, "--control-socket", control_path,
                          stdout=daemon_log, stderr=daemon_log)
    control = Control(control_path)
    control.call("save", manager=manager({"rules": []}))
    control.call("start")
    control.wait_status("connected")

    def apply(*rules):
        control.message({"applyConfiguration": {"_0": {"rules": list(rules)}}})

    untargeted(world, control, apply)

    print("through the daemon, unshaped", flush=True)
    apply(rule("iperf3", UNRESTRICTED), rule(PYTHON_IDENTIFIER, UNRESTRICTED))
    relayed = {}
    for p in (1, 4):
        before = cpu_seconds(process.pid)
        seconds = 4
        relayed[p] = streams_through(world, NET_ADDRESS, 5201, PAIR_PORTS, p, seconds=seconds)
        cpu = cpu_seconds(process.pid) - before
        gigabytes = relayed[p] * 1e6 * seconds / 8 / 1e9
        pairs = " (four one-stream iperf3 pairs)" if p == 4 else ""
        row(f"iperf3 {p} stream(s), Mbit/s: direct / socat / daemon = daemon/direct",
            f"{direct[p]:.0f} / {socat[p]:.0f} / {relayed[p]:.0f} = {relayed[p] / direct[p]:.2f} "
            f"(daemon {cpu / gigabytes:.2f} s CPU per GB){pairs}", ">= 0.8 for 4 streams",
            relayed[p] / direct[p] >= 0.8 if p == 4 else None)
    one_process = iperf(world, NET_ADDRESS, 5201, 4)
    row("iperf3 4 streams in one iperf3 (-P 4), Mbit/s: direct / daemon = daemon/direct",
        f"{direct_one_process:.0f} / {one_process:.0f} = {one_process / direct_one_process:.2f}")
    relayed_rtt = round_trips(world, 7000)
    row("added RTT unshaped, ms p50 / p99",
        f"{relayed_rtt[0] - direct_rtt[0]:.3f} / {relayed_rtt[1] - direct_rtt[1]:.3f}", "<= 0.1 at p50",
        relayed_rtt[0] - direct_rtt[0] <= 0.1)
    for clients in (1, 8):
        before, switches = cpu_seconds(process.pid), context_switches(process.pid)
        rates = admission_rates(world, "daemon", clients)
        rate, count = statistics.median(rates), ADMISSION_FLOWS * len(rates)
        # The rate follows the machine's load; the daemon's CPU and wake-ups per flow less so.
        cpu = (cpu_seconds(process.pid) - before) / count * 1e6
        switches = (context_switches(process.pid) - switches) / count
        row(f"admission (1,000 processes), {clients} client(s), flows/s: direct / daemon = daemon/direct",
            f"{direct_rate[clients]:.0f} / {rate:.0f} = {rate / direct_rate[clients]:.2f} "
            f"(medians of {len(rates)} runs of {ADMISSION_FLOWS:,} flows, daemon {min(rates):.0f}-{max(rates):.0f}; "
            f"daemon {cpu:.0f} us CPU and {switches:.1f} context switches per flow, "
            f"load {os.getloadavg()[0]:.0f})",
            ">= 3000 flows/s quiet, 1 client", rate >= 3000 if clients == 1 else None)

    for mbps in (1, 10, 100):
        kbps = mbps * 1000
        apply(rule("iperf3", {"downloadKbps": kbps, "uploadKbps": kbps, "latencyMs": 0, "jitterMs": 0,
                              "lossPercent": 0}))
        up = iperf(world, NET_ADDRESS, 5201, 1, seconds=6)
        down = iperf(world, NET_ADDRESS, 5201, 1, reverse=True, seconds=6)
        row(f"goodput at {mbps} Mbit/s, up / down (% of configured)",
            f"{up / mbps * 100:.1f}% / {down / mbps * 100:.1f}%", "within 2%",
            abs(up / mbps - 1) <= 0.02 and abs(down / mbps - 1) <= 0.02)

    latency = 40
    apply(rule(PYTHON_IDENTIFIER, {"latencyMs": latency, "jitterMs": 0, "lossPercent": 0}))
    p50, p99 = round_trips(world, 7000, count=100)
    row(f"RTT with {latency} ms configured, ms p50 / p99", f"{p50:.2f} / {p99:.2f}", "within 2 ms at p50",
        abs(p50 - latency) <= 2)

    apply(rule(PYTHON_IDENTIFIER, UNRESTRICTED))
    before = rss_kib(process.pid)
    held = 10000
    holder = world.spawn(world.app, sys.executable, "-c", HOLD_FLOWS, NET_ADDRESS, "7000", str(held),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    holder.stdout.readline()
    time.sleep(1)
    per_flow = (rss_kib(process.pid) - before) / held
    row(f"memory per idle relayed flow ({held:,} open), KiB", f"{per_flow:.1f}", "<= 8", per_flow <= 8)
    holder.communicate("done\n", timeout=60)
    time.sleep(12)  # the daemon gives freed memory back every 10 s
    row(f"daemon RSS growth after the {held:,} flows closed, MiB", f"{(rss_kib(process.pid) - before) / 1024:.1f}")
    if process.poll() is not None:
        daemon_log.flush()
        print("the daemon ended early:\n" + open(os.path.join(work, "daemon.log")).read()[-3000:])
        return
    try:
        control.call("stop")
    except ValueError:
        print("the control connection closed before the stop")
    control.close()


def untargeted(world, control, apply):
    """What the proxy costs an app that no rule names, connected against stopped in one run:
    throughput, and the time of new connections with 1,000 processes running."""
    print("an app no rule names, connected and stopped", flush=True)
    world.spawn(world.net, sys.executable, "-c", ECHO_SERVERS, NET_ADDRESS, "7100", "7101",
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    apply(rule("curl", UNRESTRICTED))
    rates, times = {"connected": {}, "stopped": {}}, {"connected": {}, "stopped": {}}
    state = "connected"
    # A forked child's first exchange takes 2-3 ms here and drifts by tenths of a millisecond
    # between blocks, more than the 0.2 ms aim, and throughput drifts with the machine's load:
    # the states alternate as ABBA and their samples are pooled, so a drift over the run weighs
    # on both alike.
    for wanted in ("connected", "stopped", "stopped", "connected"):
        if wanted != state:
            if wanted == "stopped":
                control.call("stop")
                control.wait_status("disconnected")
            else:
                control.call("start")
                control.wait_status("connected")
                apply(rule("curl", UNRESTRICTED))
            state = wanted
            time.sleep(1)  # what the change sets off (rule maps, teardown) is not timed
        for p in (1, 4):
            rates[wanted].setdefault(p, []).append(streams_through(world, NET_ADDRESS, 5201, PAIR_PORTS, p))
        for kind, values in admission_samples(world, NET_ADDRESS, 7100, 7101, 200).items():
            times[wanted].setdefault(kind, []).extend(values)
    on_rate, off_rate = ({p: statistics.mean(v) for p, v in rates[s].items()} for s in ("connected", "stopped"))
    on_times, off_times = ({k: statistics.median(v) for k, v in times[s].items()} for s in ("connected", "stopped"))
    for p in (1, 4):
        pairs = " (four one-stream iperf3 pairs)" if p == 4 else ""
        row(f"untargeted iperf3 {p} stream(s), Mbit/s: connected / stopped",
            f"{on_rate[p]:.0f} / {off_rate[p]:.0f} = {on_rate[p] / off_rate[p]:.2f}{pairs}", ">= 0.90",
            on_rate[p] / off_rate[p] >= 0.90)
    aims = {"tcp": "<= 0.5", "udp": "<= 1", "tcp new process": "<= 0.2", "udp new process": "<= 0.2"}
    for kind, aim in aims.items():
        row(f"untargeted {kind} (1,000 processes), ms p50: connected - stopped",
            f"{on_times[kind]:.3f} - {off_times[kind]:.3f} = {on_times[kind] - off_times[kind]:.3f}", aim,
            on_times[kind] - off_times[kind] <= float(aim.split()[1]))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
