#!/usr/bin/env python3
"""The program's window as a screen reader sees it over AT-SPI.

  accessible_window.py tree PID
      prints every node of the application of that process, a line each, indented by depth:
      role | name | description | value | shown | labelled by, where value is "current (minimum
      to maximum)" for a node that has one, shown is "shown" or "hidden", and labelled by lists
      the names of the objects its labelled-by relation points to, as a screen reader reads
      them along with its name.
  accessible_window.py events PID
      prints "listening" once its listeners are registered, then, until it is stopped, a line for
      each event a screen reader speaks that comes from that process:
      event type | role | name | the text or number the event carries | value.

It reads the accessibility bus that the session bus in DBUS_SESSION_BUS_ADDRESS names.
"""

import sys
import time

import pyatspi
from gi.repository import GLib

# What a screen reader listens for to speak a change: the focus moving, a new name, new text, a
# new value.
SPOKEN_EVENTS = (
    "focus:",
    "object:property-change:accessible-name",
    "object:property-change:accessible-value",
    "object:text-changed",
    "object:visible-data-changed",
    "object:value-changed",
)


def clean(text):
    """One line, whatever the text holds."""
    return "" if text is None else " ".join(str(text).split())


def describe_value(node):
    try:
        value = node.queryValue()
    except NotImplementedError:
        return ""
    return "%g (%g to %g)" % (value.currentValue, value.minimumValue, value.maximumValue)


def describe_labels(node):
    names = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            names += [clean(relation.getTarget(index).name)
                      for index in range(relation.getNTargets())]
    return ", ".join(names)


# Newer at-spi2-core names the push button's role "button" (Debian 13's does, Debian 12's says
# "push button"); the older name stands for both, so that a tree reads the same on either.
RENAMED_ROLES = {"button": "push button"}


def name_role(node):
    name = node.getRoleName()
    return RENAMED_ROLES.get(name, name)


def describe_node(node):
    shown = "shown" if node.getState().contains(pyatspi.STATE_SHOWING) else "hidden"
    parts = [name_role(node), clean(node.name), clean(node.description), describe_value(node),
             shown, describe_labels(node)]
    return " | ".join(parts)


def find_application(pid, seconds=20):
    """The application of that process, once it has shown its window on the bus."""
    deadline = time.monotonic() + seconds
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        for application in desktop:
            try:
                if application is not None and application.get_process_id() == pid \
                        and application.childCount > 0:
                    return application
            except GLib.Error:
                pass
        if time.monotonic() > deadline:
            sys.exit("no application of process %d on the accessibility bus" % pid)
        time.sleep(0.2)


def print_tree(node, depth=0):
    print("  " * depth + describe_node(node))
    for child in node:
        if child is not None:
            print_tree(child, depth + 1)


def print_event(event):
    try:
        source = event.source
        # A name change carries the object itself, which the line names already.
        carried = event.any_data if isinstance(event.any_data, (str, int, float)) else ""
        line = [event.type, name_role(source), clean(source.name), clean(carried),
                describe_value(source)]
    except GLib.Error as error:
        line = [event.type, "gone", clean(error), "", ""]
    print(" | ".join(line), flush=True)


def watch_events(pid):
    application = find_application(pid)

    def from_the_program(event):
        try:
            if event.host_application.get_process_id() == pid:
                print_event(event)
        except GLib.Error:
            pass

    pyatspi.Registry.registerEventListener(from_the_program, *SPOKEN_EVENTS)
    # A first call answered shows that the program is there to send what it sends next.
    application.childCount
    print("listening", flush=True)
    pyatspi.Registry.start()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "tree":
        print_tree(find_application(int(sys.argv[2])))
    elif len(sys.argv) == 3 and sys.argv[1] == "events":
        watch_events(int(sys.argv[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
