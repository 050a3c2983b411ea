#!/usr/bin/env python3
"""The main window's getting-started steps heard by a screen reader on a real desktop, keys only,
while automation adds a rule under them: the keys stay where they were when their button stays,
go to the rule list (heard alone) when their button goes with its step, and the next Tab is heard
only where it lands.

Usage: getting_started.py TARDIGON_APPLICATION
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "test-support", "python"))
from desktop_session import check, run_scenarios, wait_until  # noqa: E402

RULE = ("--app", "com.example.shop", "--simulator", "booted")


def caught_up(d, since, seconds=20):
    """Waits until the listener has had no event at all for a second: a rebuild sends a burst of
    showing and name changes that a reader (and the listener) works through before the focus
    report behind them, so "no focus event yet" alone does not mean none is coming."""
    def quiet():
        events = d.listener.since(since)
        last = events[-1]["t"] if events else since
        return time.monotonic() - last > 1.0
    wait_until(quiet, seconds)
    d.settle(since)


def add_rule_under_the_keys(d, on):
    """Keys on the step button `on`, a rule added by automation; the moment before the add, or
    None."""
    d.tool("remove", *RULE)
    caught_up(d, time.monotonic())
    if not check(d.tab_to(on, presses=20) is not None, f"Tab reaches {on}"):
        return None
    moment = time.monotonic()
    if not check(d.add_rule(*RULE, "--preset", "DSL"), "automation adds a rule"):
        return None
    caught_up(d, moment)
    return moment


def tab_is_heard_where_it_lands(d):
    moment = d.key("Tab")
    # Its report can come after the settling pause on a busy machine.
    d.first_focus(moment)
    heard = d.heard(moment)
    last = heard[-1][1] if heard else None
    check(last is not None and "error" not in last and
          d.hears_only(moment, last["name"], role=last["role"]),
          f"the next Tab is heard only on the control it lands on ({last})")


def keys_on_add_app_when_a_rule_comes(d):
    # "Add App…" goes as its step is done: the keys go to the sidebar's add button, not to the
    # install's Try Again on the way, and a reader hears that button alone.
    moment = add_rule_under_the_keys(d, "Add App…")
    if moment is None:
        return
    check(d.hears_only(moment, "Add an app", role="push button"),
          "the keys leaving \"Add App…\" are heard on the sidebar's add button alone")
    tab_is_heard_where_it_lands(d)


def keys_on_try_again_when_a_rule_comes(d):
    # The install's step looks as it did: its row and button stay, and nothing is heard.
    moment = add_rule_under_the_keys(d, "Try Again")
    if moment is None:
        return
    heard = [read for _, read in d.heard(moment)]
    check(not heard, f"a rule added under the keys on Try Again is not heard ({heard})")
    tab_is_heard_where_it_lands(d)


if __name__ == "__main__":
    sys.exit(run_scenarios(__file__, [keys_on_add_app_when_a_rule_comes,
                                      keys_on_try_again_when_a_rule_comes]))
