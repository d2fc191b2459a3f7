#!/usr/bin/python3
# Reads the accessible tree of one process over the AT-SPI bus and prints one JSON object per
# node: role, name, states, actions, and the window it is in. With "do NAME ACTION", first
# performs that action on the first node of that name.
import json
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The library renamed some of its calls; the old names still answer.
warnings.simplefilter("ignore", DeprecationWarning)


def walk(node, window, out, depth=0):
    if node is None or depth > 40:
        return
    role = node.get_role_name()
    name = node.get_name() or ""
    if role in ("frame", "window"):
        window = name
    states = node.get_state_set()
    wanted = ("checked", "selected", "focused", "focusable", "enabled", "checkable")
    actions = []
    action = node.get_action_iface()
    if action is not None:
        actions = [action.get_action_name(i) for i in range(action.get_n_actions())]
    out.append({"role": role, "name": name, "window": window, "actions": actions,
                "states": [s for s in wanted if states.contains(getattr(Atspi.StateType, s.upper()))]})
    for i in range(node.get_child_count()):
        walk(node.get_child_at_index(i), window, out, depth + 1)


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    app = None
    for i in range(desktop.get_child_count()):
        candidate = desktop.get_child_at_index(i)
        if candidate is not None and candidate.get_process_id() == pid:
            app = candidate
    if app is None:
        print("no application of process %d on the bus" % pid, file=sys.stderr)
        return 2
    nodes = []
    walk(app, "", nodes)
    if len(sys.argv) >= 5 and sys.argv[2] == "do":
        name, wanted = sys.argv[3], sys.argv[4]
        # Acting needs the live object: walk again to find it.
        def find(node, depth=0):
            if node is None or depth > 40:
                return None
            if (node.get_name() or "") == name and node.get_action_iface() is not None:
                return node
            for i in range(node.get_child_count()):
                found = find(node.get_child_at_index(i), depth + 1)
                if found is not None:
                    return found
            return None
        target = find(app)
        if target is None:
            print("no node named %s" % name, file=sys.stderr)
            return 3
        action = target.get_action_iface()
        for i in range(action.get_n_actions()):
            if action.get_action_name(i) == wanted:
                action.do_action(i)
                return 0
        print("no action %s on %s" % (wanted, name), file=sys.stderr)
        return 4
    for n in nodes:
        print(json.dumps(n))
    return 0


if __name__ == "__main__":
    sys.exit(main())
