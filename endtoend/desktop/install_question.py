#!/usr/bin/env python3
"""The question a root launch asks before it installs anything, heard by a screen reader on a real
desktop, keys only: the keys are on its answer, Install, when it shows (its remove command is heard
only once the user moves to it), Return there installs once, and Ctrl+Q quits while it is open.
The application runs as root without pkexec; its helper is a stand-in that installs nothing.

Usage: install_question.py TARDIGON_APPLICATION
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "test-support", "python"))
from desktop_session import check, describe, run_scenarios, wait_until  # noqa: E402


def question_activated(d, since):
    """The activation of the question's window after `since` (an alert, where the main window is
    a frame), or None."""
    for event in d.listener.since(since, lambda e: e["type"].startswith("window:activate")):
        if event["source"].get("role") in ("alert", "dialog"):
            return event
    return None


def keys_on_install_at_launch(d):
    # The remove command under the text took the keys: a reader heard the command, never the
    # answer, and Return pressed Install all the same.
    shown = wait_until(lambda: question_activated(d, d.launched), 60)
    if not check(shown is not None, "the install question shows at launch"):
        return
    d.settle(d.launched)
    heard = [(e, (d.listener.read_of(e, 700) or {}).get("object"))
             for e in d.listener.focus_events(d.launched)]
    names = [f"{describe(e['source'])} -> {describe(read)}" for e, read in heard]
    check(heard and not any((e["source"].get("name") == "Command") for e, _ in heard),
          f"the remove command is not heard at launch ({names})")
    # Heard once: the question opened, not once as it showed and again as it became active.
    on_install = [read for e, read in heard if read and read.get("name") == "Install"
                  and e["type"].startswith("focus")]
    check(len(on_install) == 1, f"the question's Install is heard once ({names})")
    shown = [e for e in d.listener.since(d.launched, lambda e: e["type"].startswith("window:activate"))
             if e["source"].get("role") in ("alert", "dialog")]
    check(len(shown) == 1, f"the question is activated once ({[describe(e['source']) for e in shown]})")
    # The main window's activation before it: heard twice, once more as the question took over.
    frame = [e for e in d.listener.since(d.launched, lambda e: e["type"].startswith("window:activate"))
             if e["source"].get("role") == "frame" and (not shown or e["t"] <= shown[0]["t"])]
    check(len(frame) == 1, f"the main window is activated once before the question ({len(frame)})")
    last = heard[-1][1] if heard else None
    check(last is not None and "error" not in last and last["name"] == "Install"
          and last["role"] == "push button" and "focused" in last["states"]
          and "showing" in last["states"],
          f"a reader hears the keys on Install last ({names})")
    # Moving to the command is what reads it.
    check(d.tab_to("Command", key="shift+Tab", presses=4) is not None,
          "Shift+Tab reaches the remove command")
    if not check(d.tab_to("Install", presses=4) is not None, "Tab comes back to Install"):
        return
    before = len(d.helper_arguments())
    moment = d.key("Return")
    check(wait_until(lambda: len(d.helper_arguments()) > before, 30),
          "Return on the question installs")
    d.settle(moment)
    time.sleep(0.5)
    check(d.helper_arguments()[before:] == ["install-extension"],
          f"one install, through the helper ({d.helper_arguments()[before:]})")
    check(question_activated(d, moment) is None, "the question is not asked again")


def ctrl_q_quits_while_the_question_is_open(d):
    # The question shadows the main window's menu bar, and Ctrl+Q with it: it did nothing.
    if not check(d.tab_to("Install Extension", presses=40) is not None,
                 "Tab reaches Install Extension"):
        return
    moment = d.key("Return")
    if not check(wait_until(lambda: question_activated(d, moment), 30) is not None,
                 "Install Extension asks the question again"):
        return
    check(d.hears_only(moment, "Install", role="push button"),
          "the question asked again is heard on Install alone")
    d.key("ctrl+q")
    check(wait_until(lambda: d.app.poll() is not None, 30), "Ctrl+Q quits the application")


ctrl_q_quits_while_the_question_is_open.ends_the_application = True


if __name__ == "__main__":
    sys.exit(run_scenarios(__file__, [keys_on_install_at_launch,
                                      ctrl_q_quits_while_the_question_is_open],
                           asks_to_install=True))
