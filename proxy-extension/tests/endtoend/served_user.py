#!/usr/bin/env python3
"""A daemon installed for a user shapes and sees that user's programs only.

The real daemon, in namespaces made here, serves uid 1501 with rules that shape curl and name dig.
curl and dig run as 1501 go through it: curl is shaped, both show in the rules' connection logs.
The same programs run as 1502 and as root beside them pass at full speed and never reach its
logs or its statistics. Started again for root alone (--allow-uid 0, or no user), the daemon
intercepts every user's programs: curl run as 1502 is shaped. Each user downloads from a server
address of its own, so the logs tell whose flows they saw. Exit status 77 means the machine
cannot make namespaces (the test is skipped, not passed).
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "test-support", "python"))
from tardigon_netns import NET_ADDRESS, Control, check, failures, manager, rule, run_in_namespaces, stop_process  # noqa: E402

SERVED, OTHER = "1501", "1502"
DSL = {"downloadKbps": 2000, "uploadKbps": 256, "latencyMs": 10, "jitterMs": 0, "lossPercent": 0}
SIZE = 512 * 1024
EXPECTED = SIZE * 8 / 2000e3
# The server address each user downloads from; all are the internet namespace's.
SERVER = {SERVED: NET_ADDRESS, OTHER: "198.18.0.3", "0": "198.18.0.4"}


def main(daemon):
    return run_in_namespaces(lambda world, work: scenario(world, daemon, work), "tardigon-served-",
                             tools=("ip", "nft", "curl", "dig", "dnsmasq", "setpriv"),
                             tag=f"tgsu{os.getpid() % 10000}")


def as_user(user, *command):
    if user == "0":
        return command
    return ("setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups") + command


def curl(world, user):
    """Status and curl's own seconds for the download as `user`."""
    result = world.run_in(world.app, *as_user(user, "curl", "-s", "-o", "/dev/null", "-w",
                                              "%{size_download} %{time_total}",
                                              f"http://{SERVER[user]}:8080/file"))
    size, _, seconds = result.stdout.partition(" ")
    try:
        return result.returncode == 0 and size == str(SIZE), float(seconds)
    except ValueError:
        return False, float("inf")


def dig(world, user, name):
    return world.run_in(world.app, *as_user(user, "dig", f"@{NET_ADDRESS}", "+short", "+time=2",
                                            "+tries=1", name)).stdout.strip()


def scenario(world, daemon, work):
    site = os.path.join(work, "site")
    os.makedirs(site)
    # Readable by the users whose curl downloads it; the server runs as root anyway.
    os.chmod(work, 0o755)
    with open(os.path.join(site, "file"), "wb") as f:
        f.write(os.urandom(SIZE))
    for address in SERVER.values():
        if address != NET_ADDRESS:
            world.run_in(world.net, "ip", "addr", "add", f"{address}/24", "dev", f"{world.net}v")
    world.spawn(world.net, sys.executable, "-m", "http.server", "8080", "--bind", "0.0.0.0",
                "--directory", site, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    world.spawn(world.net, "dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--user=root",
                f"--listen-address={NET_ADDRESS}", "--bind-interfaces", "--port=53",
                "--address=/example.test/10.77.0.9", "--pid-file=",
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for user in SERVER:
        for _ in range(400):
            if curl(world, user)[0]:
                break
            time.sleep(0.05)
    for _ in range(400):
        if dig(world, "0", "ready.example.test") == "10.77.0.9":
            break
        time.sleep(0.05)

    control_path = os.path.join(work, "control.sock")
    log_path = os.path.join(work, "daemon.log")
    log = open(log_path, "w")
    curl_rule, dig_rule = rule("curl", DSL), rule("dig")

    def start_daemon(*options):
        process = world.spawn(world.app, daemon, *options, "--state-dir", os.path.join(work, "state"),
                              "--control-socket", control_path, stdout=log, stderr=log)
        control = Control(control_path)
        check(control.start_proxy([curl_rule, dig_rule]), f"the proxy connects ({' '.join(options) or 'root alone'})")
        return process, control

    process, control = start_daemon("--allow-uid", SERVED)
    for user in (SERVED, OTHER, "0"):
        whole, seconds = curl(world, user)
        if user == SERVED:
            check(whole and 0.9 * EXPECTED <= seconds <= 1.5 * EXPECTED,
                  f"curl of the served user is shaped: {seconds:.2f} s, {EXPECTED:.2f} s expected")
        else:
            check(whole and seconds < 0.25 * EXPECTED,
                  f"curl of uid {user} passes at full speed beside it ({seconds:.2f} s)")
        answer = dig(world, user, f"user{user}.example.test")
        check(answer == "10.77.0.9", f"dig of uid {user} gets its answer ({answer!r})")

    downloads = json.dumps(control.message({"requestActivity": {"ruleID": curl_rule["id"]}}))
    questions = json.dumps(control.message({"requestActivity": {"ruleID": dig_rule["id"]}}))
    check(SERVER[SERVED] in downloads and f"user{SERVED}.example.test" in questions,
          "the served user's download and DNS question are in the connection logs")
    for user in (OTHER, "0"):
        check(SERVER[user] not in downloads and f"user{user}.example.test" not in questions,
              f"those of uid {user} are not")
    stats = control.message({"requestStats": {}})
    ours = [s for s in stats["stats"]["_0"] if s["ruleID"] == curl_rule["id"]] if stats else []
    downloaded = ours[0]["bytesDownloaded"] if ours else 0
    check(SIZE <= downloaded < 2 * SIZE, f"the rule counts the served user's download alone ({downloaded} bytes)")
    control.close()
    stop_process(process, 30)

    # Root's own daemon is an administrator's choice: it intercepts every user's programs, both
    # as the helper installs it for root and as started by hand.
    for options in (("--allow-uid", "0"), ()):
        process, control = start_daemon(*options)
        whole, seconds = curl(world, OTHER)
        check(whole and 0.9 * EXPECTED <= seconds <= 1.5 * EXPECTED,
              f"a daemon for root alone ({' '.join(options) or 'no user'}) shapes uid {OTHER}'s curl too: "
              f"{seconds:.2f} s")
        control.close()
        stop_process(process, 30)

    log.close()
    daemon_log = open(log_path).read()
    check("Sanitizer" not in daemon_log and "runtime error" not in daemon_log,
          "the daemon's log holds no sanitizer report")
    print(f"{len(failures)} failed" if failures else "all passed")
    if failures:
        print(daemon_log[-4000:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
