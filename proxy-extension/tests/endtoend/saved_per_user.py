#!/usr/bin/env python3
"""A saved configuration belongs to the user it was saved for.

The real daemon, in a namespace made here, serves one user (--allow-uid) and saves a rule; started
again for another user on the same state folder it starts with nothing: "load" answers none, a
start finds no configuration, the proxy stays off and no table is made. Started again for the
first user, it starts the proxy by itself with that user's rules. Exit status 77 means the machine
cannot make namespaces (the test is skipped, not passed).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "test-support", "python"))
from tardigon_netns import Control, check, failures, manager, rule, run_in_namespaces, stop_process  # noqa: E402

FIRST_USER, OTHER_USER = "1501", "1502"


def main(daemon):
    return run_in_namespaces(lambda world, work: scenario(world, daemon, work), "tardigon-peruser-",
                             tools=("ip", "nft"), tag=f"tgpu{os.getpid() % 10000}")


def scenario(world, daemon, work):
    control_path = os.path.join(work, "control.sock")
    log_path = os.path.join(work, "daemon.log")
    log = open(log_path, "w")

    def start_daemon(user):
        return world.spawn(world.app, daemon, "--allow-uid", user, "--state-dir", os.path.join(work, "state"),
                           "--control-socket", control_path, stdout=log, stderr=log)

    def table():
        return "tardigon" in world.run_in(world.app, "nft", "list", "tables").stdout

    saved = manager({"rules": [rule("curl")]})
    process = start_daemon(FIRST_USER)
    control = Control(control_path)
    check(control.call("save", manager=saved).get("error") is None, "the first user's manager is saved")
    check(control.call("start").get("error") is None and control.wait_status("connected"),
          "its proxy connects")
    control.close()
    stop_process(process, 30)

    process = start_daemon(OTHER_USER)
    control = Control(control_path)
    check(control.call("load").get("manager") is None, "a daemon for another user hands out no manager")
    started = control.call("start")
    check(started.get("error") == "No proxy configuration was saved.",
          f"and finds none to start ({started})")
    check(control.call("status")["status"] == "disconnected", "its proxy is off")
    check(not table(), "no table of the daemon is in the namespace")
    control.close()
    stop_process(process, 30)

    process = start_daemon(FIRST_USER)
    control = Control(control_path)
    check(control.wait_status("connected"), "started again for the first user, the proxy connects by itself")
    check(control.call("load").get("manager") == saved, "with the manager that user saved")
    check(table(), "and its table is in the namespace")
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
