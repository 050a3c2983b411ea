"""A screen reader's ears on the accessibility bus, for desktop_session: records every event a
reader acts on, with its arrival time (time.monotonic, the clock of the test that reads this
output), and reads the object of each focus event over D-Bus at once, 150 ms and 700 ms later,
as a reader asks about what it is about to speak.

One JSON object per line on stdout:
  {"ready": true}                                             once the listeners are registered
  {"event": N, "t": ..., "type": ..., "detail1": ..., "data": ..., "source": READ}
  {"read": N, "after": 0 | 150 | 700, "t": ..., "object": READ}   for focus events only
where READ is {"role", "name", "description", "states", "app", "parent"} or {"error": ...} for an object
gone. Ends when stdin closes. Needs python3-gi and gir1.2-atspi-2.0.
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

EVENTS = (
    "focus:",
    "object:state-changed:focused",
    "object:state-changed:selected",
    "object:state-changed:checked",
    "object:state-changed:expanded",
    "object:state-changed:showing",
    "object:text-changed",
    "object:text-caret-moved",
    "object:property-change:accessible-name",
    "object:property-change:accessible-value",
    "object:property-change:accessible-description",
    "object:value-changed",
    "object:selection-changed",
    "object:active-descendant-changed",
    "window:activate",
    "window:deactivate",
)
STATES = ("focused", "showing", "visible", "selected", "active", "checked", "expanded")
READ_AFTER_MS = (150, 700)

counter = 0


def emit(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def read(accessible):
    """What a reader learns asking the application now, past any cache of the library."""
    if accessible is None:
        return {"error": "no object"}
    try:
        accessible.clear_cache()
        states = accessible.get_state_set()
        application = accessible.get_application()
        parent = accessible.get_parent()
        return {
            "role": accessible.get_role_name(),
            "name": accessible.get_name(),
            "description": accessible.get_description(),
            "states": [s for s in STATES if states.contains(getattr(Atspi.StateType, s.upper()))],
            "app": application.get_name() if application else "",
            "parent": parent.get_name() if parent else "",
        }
    except GLib.Error as error:
        return {"error": error.message}


def on_event(event):
    global counter
    counter += 1
    number = counter
    arrived = time.monotonic()
    data = event.any_data if isinstance(event.any_data, (str, int, float, bool)) else None
    source = read(event.source)
    emit({"event": number, "t": arrived, "type": event.type, "detail1": event.detail1,
          "data": data, "source": source})
    focus = event.type.startswith("focus") or (
        event.type.startswith("object:state-changed:focused") and event.detail1 == 1)
    if not focus:
        return
    emit({"read": number, "after": 0, "t": arrived, "object": source})
    accessible = event.source

    def later(after):
        emit({"read": number, "after": after, "t": time.monotonic(), "object": read(accessible)})
        return False

    for after in READ_AFTER_MS:
        GLib.timeout_add(after, later, after)


def main():
    Atspi.init()
    listener = Atspi.EventListener.new(on_event)
    for kind in EVENTS:
        listener.register(kind)
    loop = GLib.MainLoop()

    def stdin_closed(*_):
        loop.quit()
        return False

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, stdin_closed)
    emit({"ready": True})
    loop.run()


if __name__ == "__main__":
    main()
