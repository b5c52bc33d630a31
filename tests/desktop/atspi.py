#!/usr/bin/python3
"""What a screen reader finds of Vantorel through AT-SPI, checked.

  atspi.py window     the Vantorel window: a frame named "Vantorel"; every control named; the
                      focus starts on a control that changes nothing by itself; Tab moves
                      through the controls in screen order (top to bottom, left to right)
  atspi.py dialog TITLE
                      the question titled TITLE: a dialog named so, its texts readable, its
                      buttons named, "Don't Allow" in focus

Keys are typed with xdotool into the window that has the focus. Exits non-zero, saying why,
when a check fails.
"""
import subprocess
import sys
import time

import pyatspi

CONTROLS = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_TREE_TABLE,
            pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE, pyatspi.ROLE_LIST}


def fail(why):
    sys.exit(f'FAIL: {why}')


def wait(what, find, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        found = find()
        if found:
            return found
        time.sleep(0.2)
    fail(f'no {what} within {seconds} s')


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name.lower() == 'vantorel':
            return app
    return None


def top_level(name):
    app = application()
    if app is None:
        return None
    for window in app:
        if window is not None and window.name == name and \
                window.getState().contains(pyatspi.STATE_SHOWING):
            return window
    return None


def descendants(node):
    for child in node:
        if child is None:
            continue
        if not child.getState().contains(pyatspi.STATE_SHOWING):
            continue
        yield child
        yield from descendants(child)


# The control that has the focus (a list's cells count as their list).
def focused(window):
    for node in descendants(window):
        if node.getRole() in CONTROLS and node.getState().contains(pyatspi.STATE_FOCUSED):
            return node
    return None


def where(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.y, box.x


def describe(node):
    return f'{node.getRoleName()} "{node.name}"'


def check_window():
    window = wait('Vantorel window', lambda: top_level('Vantorel'))
    if window.getRole() != pyatspi.ROLE_FRAME:
        fail(f'the window reports the role {window.getRoleName()}, not frame')
    controls = [n for n in descendants(window) if n.getRole() in CONTROLS]
    for control in controls:
        if not control.name.strip():
            fail(f'a {control.getRoleName()} has no name')
    start = wait('focus in the window', lambda: focused(window))
    if start.name.startswith('Disconnect'):
        fail(f'the focus starts on {describe(start)}')
    cycle = [start]
    for _ in range(len(controls) + 2):
        subprocess.run(['xdotool', 'key', 'Tab'], check=True)
        before = cycle[-1]
        now = wait('focus moved by Tab',
                   lambda: (lambda f: f if f is not None and f != before else None)(
                       focused(window)), 10)
        if now == cycle[0]:
            break
        cycle.append(now)
    # The order read from the control nearest the top.
    places = [where(n) for n in cycle]
    first = places.index(min(places))
    order, places = cycle[first:] + cycle[:first], places[first:] + places[:first]
    names = [describe(n) for n in order]
    print('Tab order:', ' → '.join(names))
    for a, b, name in zip(places, places[1:], names[1:]):
        if b <= a:
            fail(f'Tab reaches {name} after a control below or right of it')
    if len(order) < len(controls):
        fail(f'Tab reaches {len(order)} of {len(controls)} controls')


def check_dialog(title):
    dialog = wait(f'dialog "{title}"', lambda: top_level(title))
    if dialog.getRole() not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT):
        fail(f'the question reports the role {dialog.getRoleName()}')
    nodes = list(descendants(dialog))
    texts = [n.name for n in nodes if n.getRole() == pyatspi.ROLE_LABEL]
    if not any(t == title for t in texts):
        fail(f'no label reads the question: {texts}')
    if not any('wants to send prompts to Claude Code' in t for t in texts):
        fail(f'no label reads the origin and what it wants: {texts}')
    buttons = [n.name for n in nodes if n.getRole() == pyatspi.ROLE_PUSH_BUTTON]
    if sorted(buttons) != ['Allow', "Don't Allow"]:
        fail(f'the buttons are {buttons}')
    start = wait('focus in the question', lambda: focused(dialog))
    if start.name != "Don't Allow":
        fail(f'the focus starts on {describe(start)}')
    print('Question:', describe(dialog), 'buttons', buttons)


if __name__ == '__main__':
    if sys.argv[1:] == ['window']:
        check_window()
    elif len(sys.argv) == 3 and sys.argv[1] == 'dialog':
        check_dialog(sys.argv[2])
    else:
        sys.exit(__doc__)
