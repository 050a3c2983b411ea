#!/usr/bin/env python3
"""The welcome window of a first launch heard by a screen reader on a real desktop, keys only:
Continue, and at once Return on the page it shows, which installs; pkexec is a stand-in that
refuses.

Usage: welcome.py TARDIGON_APPLICATION
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "test-support", "python"))
from desktop_session import check, describe, run_scenarios, wait_until  # noqa: E402


def return_right_after_continue(d):
    # The keys reach "Allow Network Extension…" and the next Return, a moment later, presses it
    # while its report is still held: a reader was told of an unnamed push button that neither had
    # the keys nor showed, described "Waiting for your password to install Tardigon Proxy…".
    if not check(d.wait_for_focus(d.launched, "Continue", seconds=60) is not None,
                 "the welcome window opens with the keys on Continue"):
        return
    d.settle(d.launched)
    before = len(d.pkexec_arguments())
    moment = d.key("Return", "Return", delay_ms=10)
    check(wait_until(lambda: len(d.pkexec_arguments()) > before, 30),
          "the second Return installs")
    # The refusal shows after the click's progress, on the button that kept the keys.
    def try_again():
        for event in d.listener.since(moment, lambda e: e["type"].startswith(
                ("object:property-change:accessible-name", "focus", "object:state-changed:focused"))):
            found = event["source"]
            if found.get("name") == "Try Again" and "focused" in found.get("states", []):
                return event
        return None
    if not check(wait_until(try_again, 30) is not None, "the keys are on Try Again once refused"):
        print("      heard: " + "; ".join(
            f"{e['type']}({e['detail1']}) {describe(e['source'])} {e['source'].get('description')!r}"
            for e in d.listener.since(moment) if "Tardigon" not in str(e["source"].get("name"))
            and e["type"] != "object:state-changed:showing")[:3000])
    d.settle(moment)
    unsound = []
    for event in d.listener.focus_events(moment):
        for after in (0, 150):
            found = (d.listener.read_of(event, after) or {}).get("object") or {}
            if "error" in found:
                continue
            if not found.get("name") or "showing" not in found.get("states", []):
                unsound.append(f"+{after} ms: {describe(found)} "
                               f"described {found.get('description')!r}")
    check(not unsound, "every report names a control that shows: " + "; ".join(unsound))

if __name__ == "__main__":
    sys.exit(run_scenarios(__file__, [return_right_after_continue], onboarded=False))
