#!/usr/bin/python3
'''What a desktop panel sees of a status-area item, for the tests: waits until the item has
registered with the watcher (status_notifier_watcher.py), reads the item's properties, its menu
through com.canonical.dbusmenu's GetLayout, and the picture its IconThemePath and IconName name,
decoded with PIL. Prints one JSON object:

  {"item": {property: value}, "menu": [{dbusmenu property: value}], "image": {"width", "height",
   "rgba": hex bytes row by row}}

Argument: the bus name of the process that owns the item (an item registered by object path only).
'''
import json
import sys

from gi.repository import Gio, GLib
from PIL import Image

WATCHER = ('org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher', 'org.kde.StatusNotifierWatcher')
# Only a guard against a test that would otherwise hang: registration is normally at once.
GIVE_UP_MS = 20000


def call(bus, name, path, iface, method, args, reply):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply), Gio.DBusCallFlags.NONE,
                         GIVE_UP_MS, None).unpack()


def registered_item(bus):
    loop = GLib.MainLoop()
    found = []

    def on_registered(_bus, _sender, _path, _iface, _signal, params):
        found.append(params.unpack()[0])
        loop.quit()

    bus.signal_subscribe(WATCHER[0], WATCHER[2], 'StatusNotifierItemRegistered', WATCHER[1], None,
                         Gio.DBusSignalFlags.NONE, on_registered)
    (items,) = call(bus, WATCHER[0], WATCHER[1], 'org.freedesktop.DBus.Properties', 'Get',
                    GLib.Variant('(ss)', (WATCHER[2], 'RegisteredStatusNotifierItems')), '(v)')
    if items:
        return items[-1]
    GLib.timeout_add(GIVE_UP_MS, loop.quit)
    loop.run()
    if not found:
        sys.exit('no status-area item registered')
    return found[0]


def menu_items(layout):
    _id, _props, children = layout
    return [child[1] for child in children]


def main():
    owner = sys.argv[1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    item = registered_item(bus)
    path = item if item.startswith('/') else '/StatusNotifierItem'
    (props,) = call(bus, owner, path, 'org.freedesktop.DBus.Properties', 'GetAll',
                    GLib.Variant('(s)', ('org.kde.StatusNotifierItem',)), '(a{sv})')
    _revision, layout = call(bus, owner, props['Menu'], 'com.canonical.dbusmenu', 'GetLayout',
                             GLib.Variant('(iias)', (0, -1, [])), '(u(ia{sv}av))')
    out = {'item': {k: props[k] for k in ('Id', 'Title', 'Status', 'IconName', 'IconThemePath') if k in props},
           'menu': menu_items(layout)}
    if props.get('IconThemePath') and props.get('IconName'):
        with Image.open(f"{props['IconThemePath']}/{props['IconName']}.png") as image:
            rgba = image.convert('RGBA')
            out['image'] = {'width': rgba.width, 'height': rgba.height, 'rgba': rgba.tobytes().hex()}
    json.dump(out, sys.stdout)


if __name__ == '__main__':
    main()
