"""A small GTK drag source for the tests: a window at x, y whose whole area, dragged with the
first button, offers one file as "text/uri-list". Prints "ready" once it is on screen and
"ended" when a drag from it has ended.

    /usr/bin/python3 drag_source.py PATH X Y"""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

path, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
uri = GLib.filename_to_uri(path, None)

window = Gtk.Window(title="drag source")
window.set_default_size(120, 80)
window.move(x, y)
area = Gtk.EventBox()
area.add(Gtk.Label(label="firmware"))
window.add(area)
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                     Gdk.DragAction.COPY)
area.connect("drag-data-get", lambda widget, context, selection, info, time: selection.set_uris([uri]))
area.connect("drag-end", lambda *args: print("ended", flush=True))
window.connect("map-event", lambda *args: print("ready", flush=True))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
