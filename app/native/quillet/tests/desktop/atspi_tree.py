"""The raw AT-SPI tree of one window, breadth-first, as the desktop tests compare it.

    atspi_tree.py PID TITLE

Prints one JSON array: for each element its AT-SPI role name, name, description, accessible id,
the single-line state, its text (Text interface), current value (Value interface) or checked
state, its extents in screen coordinates (null without a Component interface), depth and the
index of its parent.
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def window_of(pid, title):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None and window.get_name() == title:
                return window
    return None


def describe(element):
    interfaces = element.get_interfaces()
    states = element.get_state_set()
    node = {
        "role": element.get_role_name(),
        "name": element.get_name() or "",
        "description": element.get_description() or "",
        "id": element.get_accessible_id() or "",
        "singleLine": states.contains(Atspi.StateType.SINGLE_LINE),
        "extents": None,
    }
    if "Text" in interfaces:
        node["text"] = element.get_text_iface().get_text(0, -1)
    elif "Value" in interfaces:
        node["number"] = element.get_value_iface().get_current_value()
    elif node["role"] in ("check box", "radio button", "toggle button"):
        node["checked"] = states.contains(Atspi.StateType.CHECKED)
    if "Component" in interfaces:
        r = element.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
        node["extents"] = [r.x, r.y, r.width, r.height]
    return node


def main():
    window = window_of(int(sys.argv[1]), sys.argv[2])
    if window is None:
        sys.exit("atspi_tree: no window %r of process %s" % (sys.argv[2], sys.argv[1]))
    nodes = []
    queue = [(window, 0, -1)]
    while queue:
        element, depth, parent = queue.pop(0)
        node = describe(element)
        node["depth"] = depth
        node["parent"] = parent
        index = len(nodes)
        nodes.append(node)
        for i in range(element.get_child_count()):
            child = element.get_child_at_index(i)
            if child is not None:
                queue.append((child, depth + 1, index))
    json.dump(nodes, sys.stdout)


if __name__ == "__main__":
    main()
