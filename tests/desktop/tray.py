#!/usr/bin/python3
"""Vantorel's tray icon as a tray reads it over the session bus: the first item registered with
org.kde.StatusNotifierWatcher, and its menu over com.canonical.dbusmenu.

  tray.py rows                 the menu's shown rows, one a line, submenus' rows after their
                               own; separators left out, "(greyed)" before a disabled row
  tray.py click TEXT           chooses the row that reads TEXT, as a click on it does
  tray.py open-while TEXT      opens the menu as a tray does (AboutToShow, then "opened"),
                               waits until a row reads TEXT, closes it, and fails if the
                               menu's layout changed while it was open
"""
import sys
import time

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def call(name, path, interface, method, args, reply):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def prop(name, path, interface, key):
    return call(name, path, 'org.freedesktop.DBus.Properties', 'Get',
                GLib.Variant('(ss)', (interface, key)), '(v)')[0]


def menu():
    items = prop('org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher',
                 'org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems')
    name, _, path = items[0].partition('/')
    return name, prop(name, '/' + path, 'org.kde.StatusNotifierItem', 'Menu')


# The shown rows, each as (id, text).
def shown(name, path):
    _, layout = call(name, path, 'com.canonical.dbusmenu', 'GetLayout',
                     GLib.Variant('(iias)', (0, -1, [])), '(u(ia{sv}av))')
    out = []

    def walk(node):
        for child in node[2]:
            props = child[1]
            if not props.get('visible', True) or props.get('type') == 'separator':
                continue
            text = ('' if props.get('enabled', True) else '(greyed)') + props.get('label', '')
            out.append((child[0], text))
            walk(child)

    walk(layout)
    return out


def rows(name, path):
    return [text for _, text in shown(name, path)]


def event(name, path, what, row=0):
    call(name, path, 'com.canonical.dbusmenu', 'Event',
         GLib.Variant('(isvu)', (row, what, GLib.Variant('i', 0), 0)), '()')


def click(name, path, text):
    ids = [row for row, shown_text in shown(name, path) if shown_text == text]
    if not ids:
        sys.exit(f'no row "{text}"')
    event(name, path, 'clicked', ids[0])


def open_while(name, path, text):
    changes = []
    bus.signal_subscribe(name, 'com.canonical.dbusmenu', 'LayoutUpdated', path, None,
                         Gio.DBusSignalFlags.NONE, lambda *args: changes.append(args[5]))
    call(name, path, 'com.canonical.dbusmenu', 'AboutToShow', GLib.Variant('(i)', (0,)), '(b)')
    event(name, path, 'opened')
    context = GLib.MainContext.default()
    end = time.monotonic() + 20
    shown = []
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        shown = rows(name, path)
        if text in shown:
            break
        time.sleep(0.1)
    # Signals sent before the last read have arrived by now.
    while context.pending():
        context.iteration(False)
    event(name, path, 'closed')
    if text not in shown:
        sys.exit(f'no row "{text}" while the menu was open: {shown}')
    if changes:
        sys.exit(f'the menu was rebuilt while open ({len(changes)} layout changes)')


if __name__ == '__main__':
    where = menu()
    if sys.argv[1] == 'rows':
        print('\n'.join(rows(*where)))
    elif sys.argv[1] == 'click':
        click(*where, sys.argv[2])
    elif sys.argv[1] == 'open-while':
        open_while(*where, sys.argv[2])
    else:
        sys.exit(__doc__)
