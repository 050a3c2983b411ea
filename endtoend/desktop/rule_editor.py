#!/usr/bin/env python3
"""A rule's editor heard by a screen reader on a real desktop, keys only: the custom conditions
sheet, the Hosts popover and the Failures popover.

Usage: rule_editor.py TARDIGON_APPLICATION
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "test-support", "python"))
from desktop_session import check, run_scenarios, wait_until  # noqa: E402


def select_rule(d):
    """A rule added by automation, chosen in the list by keys: the editor shows."""
    if not check(d.add_rule("--app", "com.example.shop", "--simulator", "booted", "--preset", "DSL"),
                 "automation adds a rule"):
        return False
    if not check(d.tab_to("Rules") is not None, "Tab reaches the rule list"):
        return False
    d.press("Down")
    return True


def typing_right_after_tab_in_the_conditions_sheet(d):
    # Readers drop text changes of an object they have not heard take the focus: the field's
    # focus report must reach the bus before the first character typed into it, however soon
    # after the Tab that character comes.
    if not select_rule(d):
        return
    if not check(d.tab_to("DSL") is not None, "Tab reaches the network button"):
        return
    d.settle(d.key("space"))
    if not check(d.tab_to("Custom…", key="Right", presses=12) is not None,
                 "the arrows reach the Custom… tile"):
        return
    moment = d.key("Return")
    if not check(d.wait_for_focus(moment, "Download") is not None,
                 "Return opens the custom conditions sheet on its Download field"):
        return
    d.settle(moment)
    for delay in (0, 15, 30):
        moment = d.key("Tab", "7", "8", delay_ms=delay)
        d.settle(moment)
        focus = d.wait_for_focus(moment, "Upload", seconds=1)
        # On a busy machine the characters can reach the field after the keys' reports settled:
        # they are waited for.
        inserted = wait_until(lambda: [e for e in d.events(moment, "object:text-changed:insert")
                                       if e["source"].get("name") == "Upload"], 10)
        if not check(focus is not None and inserted and focus["event"] < inserted[0]["event"],
                     f"with {delay} ms between the keys, \"Upload\" is heard before its first "
                     f"character (focus event {focus and focus['event']}, insertions "
                     f"{[(e['event'], e['data']) for e in inserted]})"):
            d.print_after(moment)
        d.settle(d.key("shift+Tab"))
    d.settle(d.key("Escape"))


def choosing_from_the_hosts_list(d):
    # A choice in the popover's Hosts pop-up that shows the host names field: a reader hears the
    # field alone, not the pop-up the keys passed on the way.
    if not check(d.tab_to("All Hosts", presses=40) is not None, "Tab reaches the Hosts button"):
        return
    moment = d.key("Return")
    if not check(d.wait_for_focus(moment, "Hosts") is not None,
                 "Return opens the Hosts popover on its pop-up"):
        return
    d.settle(moment)
    d.settle(d.key("alt+Down"))
    if not check(d.tab_to("Only these hosts", key="Down", presses=4) is not None,
                 "Down reaches \"Only these hosts\" in the opened list"):
        return
    moment = d.key("Return")
    check(d.hears_only(moment, "Host names"), "the choice is heard as \"Host names\" alone")
    d.settle(d.key("Escape"))


def alt_down_on_the_hosts_pop_up(d):
    # Alt+Down on the popover's Hosts pop-up opens its list: the choice it opens on is heard once,
    # not once as Qt reports the item and again as the list's own report.
    if not check(d.tab_to("All Hosts", presses=40) is not None, "Tab reaches the Hosts button"):
        return
    moment = d.key("Return")
    if not check(d.wait_for_focus(moment, "Hosts") is not None,
                 "Return opens the Hosts popover on its pop-up"):
        return
    d.settle(moment)
    moment = d.key("alt+Down")
    d.first_focus(moment)
    # Each report reaches a reader as a focus event (and a focused state change beside it).
    heard = [read for event, read in d.heard(moment)
             if event["type"].startswith("focus") and read and "error" not in read]
    check(len(heard) == 1 and heard[0]["role"] == "list item",
          "the choice the list opens on is heard once: "
          + "; ".join(f"{r['role']} {r['name']!r}" for r in heard))
    # One Escape closes the list only: the popover stays, with the keys on its pop-up. The next
    # closes the popover, and the keys go back to the editor's Hosts button.
    moment = d.key("Escape")
    if not check(d.hears_only(moment, "Hosts"), "Escape closes the list only: the keys are on "
                 "the pop-up"):
        d.settle(moment)
        heard = d.listener.focus_events(moment)
        if heard and heard[-1]["source"].get("name") == "All Hosts":
            return  # the popover went with the list
    d.settle(moment)
    moment = d.key("Escape")
    check(d.hears_only(moment, "All Hosts"), "the next Escape closes the popover")
    d.settle(moment)


def escape_on_the_failures_list(d):
    # The Failures popover's pop-up opened by each of its keys: one Escape closes its list only,
    # heard as the pop-up alone (no report on a control that neither has the keys nor shows),
    # and the next closes the popover, heard as the editor's Failures button.
    if not check(d.tab_to("No Failures", presses=40) is not None,
                 "Tab reaches the Failures button"):
        return
    for opening in ("alt+Down", "space", "F4"):
        print(f"      opened by {opening}", flush=True)
        moment = d.key("Return")
        if not check(d.wait_for_focus(moment, "Failure") is not None,
                     "Return opens the Failures popover on its pop-up"):
            return
        d.settle(moment)
        moment = d.key(opening)
        first = d.first_focus(moment)
        d.settle(moment)
        if not check(first is not None and first["source"].get("role") == "list item",
                     f"{opening} opens the list, heard on its choice: "
                     + "; ".join(f"{e['type']} {e['source'].get('role')} "
                                 f"{e['source'].get('name')!r}"
                                 for e in d.listener.focus_events(moment))):
            return
        moment = d.key("Escape")
        if not check(d.hears_only(moment, "Failure"),
                     "Escape closes the list only: the keys are on the pop-up"):
            d.settle(moment)
            heard = d.listener.focus_events(moment)
            if heard and heard[-1]["source"].get("name") == "No Failures":
                continue  # the popover went with the list
        d.settle(moment)
        moment = d.key("Escape")
        if not check(d.hears_only(moment, "No Failures"), "the next Escape closes the popover"):
            return
        d.settle(moment)


if __name__ == "__main__":
    sys.exit(run_scenarios(__file__, [typing_right_after_tab_in_the_conditions_sheet,
                                      alt_down_on_the_hosts_pop_up,
                                      choosing_from_the_hosts_list,
                                      escape_on_the_failures_list]))
