#!/usr/bin/env python3
"""The sidebar's rule list heard by a screen reader on a real desktop, keys only.

Usage: rules_list.py TARDIGON_APPLICATION
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "test-support", "python"))
from desktop_session import check, run_scenarios  # noqa: E402


def first_arrow_after_a_rule_added_by_automation(d):
    # A rule added by automation selects no row: the list's first arrow selects one, and a
    # reader must hear that row as every later arrow's.
    check(d.add_rule("--app", "com.example.shop", "--simulator", "booted", "--preset", "DSL"),
          "automation adds a rule")
    if not check(d.tab_to("Rules") is not None, "Tab reaches the rule list"):
        return
    moment = d.key("Down")
    check(d.hears_only(moment, "Shop", role="list item"),
          "the first Down on the rule list is heard as the selected row, alone")


if __name__ == "__main__":
    sys.exit(run_scenarios(__file__, [first_arrow_after_a_rule_added_by_automation]))
