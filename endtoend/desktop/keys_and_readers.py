#!/usr/bin/env python3
"""Keys that must do nothing unasked, and where they land as a screen reader hears it on a real
desktop, keys only: a rule added by automation while the keys are on "Add App…", Alt with a
letter in the Hosts popover, and the Automation Guide opened from the Window menu.

Usage: keys_and_readers.py TARDIGON_APPLICATION
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "test-support", "python"))
from desktop_session import check, run_scenarios  # noqa: E402


def a_rule_added_while_the_keys_are_on_add_app(d):
    # The step's "Add App…" goes with the first rule: the keys must land on a control that
    # starts nothing, heard alone, and the next Return must start no install.
    if not check(d.tab_to("Add App…") is not None, "Tab reaches the step's Add App…"):
        return
    moment = time.monotonic()
    if not check(d.add_rule("--app", "com.example.shop", "--simulator", "booted", "--preset",
                            "DSL"), "automation adds a rule"):
        return
    check(d.hears_only(moment, "Add an app", role="push button"),
          "the keys go to the sidebar's \"Add an app\", heard alone")
    before = install_calls(d)
    d.settle(d.key("Return"))
    d.settle(d.key("Escape"))
    check(install_calls(d) == before, "Return there started no install")


def alt_with_a_letter_in_the_hosts_popover(d):
    # Alt+W typed "w" into Host names, and the rule became "not w".
    if not check(d.tab_to("Rules") is not None, "Tab reaches the rule list"):
        return
    d.press("Down")
    if not check(d.tab_to("All Hosts", presses=40) is not None, "Tab reaches the Hosts button"):
        return
    moment = d.key("Return")
    if not check(d.wait_for_focus(moment, "Hosts") is not None,
                 "Return opens the Hosts popover on its pop-up"):
        return
    d.settle(moment)
    moment = d.key("alt+Down")
    d.first_focus(moment)
    d.settle(moment)
    if not check(d.tab_to("Only these hosts", key="Down", presses=4) is not None,
                 "Down reaches \"Only these hosts\" in the opened list"):
        return
    moment = d.key("Return")
    if not check(d.wait_for_focus(moment, "Host names") is not None, "the keys are on Host names"):
        return
    d.settle(moment)
    moment = d.key("alt+w", "alt+a", "alt+h")
    d.settle(moment)
    inserted = d.events(moment, "object:text-changed:insert")
    check(not inserted, "Alt with a letter types nothing into Host names: "
          + ", ".join(repr(e.get("data")) for e in inserted))
    # AltGr is no Alt: on a German layout it types "@", which a host name pattern may need.
    typed = altgr_q_on_german_layout(d)
    check(typed == "@", f"AltGr+Q on a German layout types \"@\" into Host names ({typed!r})")
    subprocess.run(("setxkbmap", "-layout", "us"), env=d.env, check=False)
    d.settle(d.key("Escape"))


def the_guide_opened_from_the_window_menu(d):
    # Its keys landed on the scroll area, which Qt exposes as a filler: a reader said nothing.
    moment = d.key("alt+w")
    d.first_focus(moment)
    d.settle(moment)
    if not check(d.tab_to("Automation Guide", key="Down", presses=6) is not None,
                 "the Window menu holds the Automation Guide"):
        d.settle(d.key("Escape"))
        return
    moment = d.key("Return")
    if not check(wait_for_window(d, "Automation Guide"), "the guide's window is active"):
        return
    # Its first report can come after the settling pause on a busy machine.
    d.first_focus(moment)
    heard = d.heard(moment)
    roles = [f"{read['role']} {read['name']!r}" for _, read in heard
             if read and "error" not in read]
    check(bool(roles) and not any(role.startswith("filler") for role in roles),
          "the guide's keys land on an object a reader announces: " + "; ".join(roles))
    d.settle(d.key("ctrl+w"))


def altgr_q_on_german_layout(d, tries=10):
    """What AltGr+Q types on the German layout, removed again. xdotool sends the keys by the new
    layout at once; the application takes it up a moment later, and types "q" until then."""
    if subprocess.run(("setxkbmap", "-layout", "de"), env=d.env).returncode != 0:
        return "(no German layout)"
    for _ in range(tries):
        moment = d.key("ISO_Level3_Shift+q")
        typed = d.wait_for_event(moment, "object:text-changed:insert", seconds=5)
        d.settle(moment)
        if typed is None:
            return None
        d.settle(d.key("BackSpace"))
        if typed.get("data") != "q":
            return typed.get("data")
    return "q"


def install_calls(d):
    """The pkexec stand-in's calls so far."""
    try:
        with open(d.pkexec_calls) as calls:
            return calls.read().count("\n")
    except OSError:
        return 0


def wait_for_window(d, name, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if d.active_window_name() == name:
            return True
        time.sleep(0.1)
    return False


if __name__ == "__main__":
    sys.exit(run_scenarios(__file__, [a_rule_added_while_the_keys_are_on_add_app,
                                      alt_with_a_letter_in_the_hosts_popover,
                                      the_guide_opened_from_the_window_menu]))
