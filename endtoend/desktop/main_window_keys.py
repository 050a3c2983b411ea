#!/usr/bin/env python3
"""Where the keys go in the main window when what they are on changes under them, heard by a
screen reader on a real desktop, keys only: the install step's Try Again answered at once, the
device menu rebuilt while open, a rule removed while the keys are on its device button, a
choice typed on the closed Hosts pop-up, and a menu's key read late.

Usage: main_window_keys.py TARDIGON_APPLICATION
"""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "test-support", "python"))
from desktop_session import check, describe, run_scenarios  # noqa: E402

RULE = ("--app", "com.example.shop", "--simulator", "booted")


def open_device_menu(d):
    """Return on the device button, the menu it opens shown (it opens once the simulators have
    been looked up, which takes a while on a busy machine) and heard on its first item, as a menu
    of the menu bar is."""
    moment = d.key("Return")
    shown = d.wait_for_event(moment, "object:state-changed:showing", role="popup menu")
    first = d.wait_for_focus(moment, "Any Simulator")
    d.settle(moment)
    return (check(shown is not None, "Return opens the device menu")
            and check(first is not None, "the device menu opens heard on \"Any Simulator\""))


def last_heard(d, moment):
    """The object of the last focus event after `moment`, as read at +700 ms, or None. The first
    is waited for: on a busy machine it can come after the settling pause."""
    d.first_focus(moment)
    heard = d.heard(moment)
    return heard[-1][1] if heard else None


def try_again_answered_at_once(d):
    # pkexec refuses at once (no agent): the launch's install failed, and each Try Again fails
    # the same way within the click's progress. The keys come back to Try Again, heard alone.
    if not check(d.tab_to("Try Again", presses=30) is not None, "Tab reaches Try Again"):
        return
    for key in ("space", "Return"):
        moment = d.key(key)
        if not check(d.wait_for_focus(moment, "Try Again", seconds=10) is not None,
                     f"after {key} the keys come back to Try Again"):
            return
        check(d.hears_only(moment, "Try Again"), f"after {key} a reader hears Try Again alone")


def one_return_one_install(d):
    # The password prompt up for a while (pkexec answers late): the first Return starts the
    # install, and a second one soon after starts no other, whatever it lands on; no button that
    # shows only while the install runs is heard as the place of the keys, and they come back to
    # Try Again with the answer.
    for delay, gap in ((1.5, 60), (1.5, 300)):
        d.answer_pkexec(delay=delay)
        if not check(d.tab_to("Try Again", presses=30) is not None, "Tab reaches Try Again"):
            break
        before = len(d.pkexec_arguments())
        moment = d.key("Return", "Return", delay_ms=gap)
        back = d.wait_for_focus(moment, "Try Again", seconds=20)
        d.settle(moment)
        check(back is not None, f"the keys come back to Try Again ({gap} ms)")
        calls = d.pkexec_arguments()[before:]
        check(len(calls) == 1, f"two Returns {gap} ms apart start one install ({calls})")
        passing = [describe(e["source"]) for e in d.listener.focus_events(moment)
                   if e["source"].get("name") != "Try Again"]
        check(not passing, f"nothing but Try Again is heard meanwhile ({passing})")
    d.answer_pkexec()


def device_menu_rebuilt_while_open(d):
    # The device menu open with "Any Simulator" highlighted (as it opens) when automation changes
    # the rule: the highlight stays, so the next Down reaches the device below it.
    if not check(d.add_rule(*RULE, "--preset", "DSL"), "automation adds a rule"):
        return
    if not check(d.tab_to("Rules") is not None, "Tab reaches the rule list"):
        return
    d.press("Down")
    if not check(d.tab_to("iPhone 15", presses=30) is not None, "Tab reaches the device button"):
        return
    if not open_device_menu(d):
        d.settle(d.key("Escape"))
        return
    changed = time.monotonic()
    code, output = d.tool("set", *RULE, "--preset", "Edge")
    check(code == 0 or '"extension_not_ready"' in output, "automation changes the rule")
    d.settle(changed)
    heard = [describe(e["source"]) for e in d.listener.focus_events(changed)]
    check(not heard, f"the menu rebuilt under its highlight is not heard ({heard})")
    moment = d.key("Down")
    item = last_heard(d, moment)
    check(item is not None and item.get("name", "").startswith("iPhone 15 ")
          and "focused" in item.get("states", []),
          f"Down after the change is heard on the iPhone 15 item ({item})")
    d.settle(d.key("Escape"))


def rule_removed_under_the_device_button(d):
    # The keys on the device button, the window's Tardigon menu open, the rule removed by
    # automation: leaving the menu bar puts the keys on "Add App…", heard alone, and Return there
    # opens the add menu, never the removed rule's device menu.
    if not check(d.tab_to("iPhone 15", presses=30) is not None, "Tab reaches the device button"):
        return
    # The menu is waited for until it shows: on a busy machine the key can reach the application
    # after the removal, which would then find the keys on the device button, not the menu bar.
    moment = d.key("alt+t")
    shown = d.wait_for_event(moment, "object:state-changed:showing", role="popup menu")
    d.settle(moment)
    if not check(shown is not None, "Alt+T opens the Tardigon menu"):
        return
    # The keys are still in the menu once what Alt+T caused was read: a menu that closed again
    # at once gave them back to the device button, and the Escapes below would say nothing.
    heard = d.listener.focus_events(moment)
    if not check(heard and heard[-1]["source"].get("role") == "menu item",
                 "the Tardigon menu stays open with the keys in it "
                 f"({describe(heard[-1]['source']) if heard else 'nothing heard'})"):
        return
    code, output = d.tool("remove", *RULE)
    if not check(code == 0, f"automation removes the rule ({output.strip()})"):
        return
    # The first Escape closes the menu and leaves the keys on the menu bar's "Tardigon": waited
    # for, so that on a busy machine its reports are not taken for the second Escape's.
    moment = d.key("Escape")
    check(d.wait_for_focus(moment, "Tardigon") is not None,
          "the first Escape leaves the keys on the menu bar's \"Tardigon\"")
    d.settle(moment)
    moment = d.key("Escape")
    check(d.hears_only(moment, "Add App…"), "leaving the menu bar is heard as \"Add App…\" alone")
    moment = d.key("Return")
    check(d.wait_for_event(moment, "object:state-changed:showing", role="popup menu") is not None,
          "Return opens a menu")
    d.settle(moment)
    moment = d.key("Down")
    d.first_focus(moment)
    names = [read.get("name") for _, read in d.heard(moment) if read]
    check(names and "Any Simulator" not in names,
          f"Return opens the add menu, not the removed rule's device menu (heard {names})")
    d.settle(d.key("Escape"))


def rule_removed_under_the_device_menu(d):
    # The keys in the device menu opened from the device button, the rule removed by automation:
    # the menu goes, and the keys go to "Add App…", heard alone, not back to the hidden button.
    if not check(d.add_rule(*RULE, "--preset", "DSL"), "automation adds a rule"):
        return
    if not check(d.tab_to("Rules") is not None, "Tab reaches the rule list"):
        return
    d.press("Down")
    if not check(d.tab_to("iPhone 15", presses=30) is not None, "Tab reaches the device button"):
        return
    if not open_device_menu(d):
        return
    moment = d.key("Down")
    d.first_focus(moment)
    d.settle(moment)
    moment = time.monotonic()
    code, output = d.tool("remove", *RULE)
    if not check(code == 0, f"automation removes the rule ({output.strip()})"):
        return
    check(d.hears_only(moment, "Add App…"),
          "the rule removed under its device menu is heard as \"Add App…\" alone")
    d.settle(d.key("Escape"))


def closed_hosts_popup(d):
    # A letter typed on the closed Hosts pop-up picks the next choice: a reader learns it from the
    # pop-up's own text, and no item of the hidden list is heard as focused.
    if not check(d.add_rule(*RULE, "--preset", "DSL"), "automation adds a rule"):
        return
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
    moment = d.key("a")
    d.wait_for_event(moment, "object:text-changed:insert")
    d.settle(moment)
    told = [e["data"] for e in d.events(moment, "object:text-changed:insert")
            if e["source"].get("name") == "Hosts"]
    check("All hosts except these" in told,
          f"the new choice is told as the pop-up's text (inserted: {told})")
    items = [e["source"] for e in d.listener.focus_events(moment)
             if e["source"].get("role") == "list item"]
    check(not items, f"no item of the closed list is heard ({items})")
    # Opened by keys, the list is heard last on the choice, not as the bare list.
    moment = d.key("alt+Down")
    item = last_heard(d, moment)
    check(item is not None and item.get("name") == "All hosts except these",
          f"Alt+Down is heard last on the current choice ({item})")
    d.settle(d.key("Escape"))
    d.settle(d.key("Escape"))


def a_menu_key_read_late(d):
    # Alt+T pressed while the application is busy (stopped here, as a loaded machine leaves it):
    # it reads both keys at once, the T opens the menu, and the Alt pressed before the T is
    # delivered after it. The menu stays open with the keys in it, heard as a menu item.
    os.kill(d.app.pid, signal.SIGSTOP)
    try:
        moment = d.key("alt+t")
    finally:
        os.kill(d.app.pid, signal.SIGCONT)
    shown = d.wait_for_event(moment, "object:state-changed:showing", role="popup menu")
    d.settle(moment)
    heard = d.listener.focus_events(moment)
    check(shown is not None and heard and heard[-1]["source"].get("role") == "menu item",
          "Alt+T read late leaves the Tardigon menu open with the keys in it "
          f"({describe(heard[-1]['source']) if heard else 'nothing heard'})")
    d.settle(d.key("Escape"))
    d.settle(d.key("Escape"))


if __name__ == "__main__":
    sys.exit(run_scenarios(__file__, [try_again_answered_at_once,
                                      one_return_one_install,
                                      device_menu_rebuilt_while_open,
                                      rule_removed_under_the_device_button,
                                      rule_removed_under_the_device_menu,
                                      closed_hosts_popup,
                                      a_menu_key_read_late]))
