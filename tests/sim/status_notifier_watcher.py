'''The desktop panel's status-area registry (org.kde.StatusNotifierWatcher) as a python3-dbusmock
template.

Items and hosts register; each registered item is kept in RegisteredStatusNotifierItems and
announced with StatusNotifierItemRegistered, as a panel's watcher does. A host counts as present
from the start, so indicators export themselves here instead of falling back to an X tray icon.
load() says "ready" on fd 3 when the test that started it passed one (the "ready_fd" parameter).
'''
import os

import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def register_item(self, service):
    items = self.Get(MAIN_IFACE, 'RegisteredStatusNotifierItems')
    if service not in items:
        self.Set(MAIN_IFACE, 'RegisteredStatusNotifierItems', dbus.Array(list(items) + [service], signature='s'))
    self.EmitSignal(MAIN_IFACE, 'StatusNotifierItemRegistered', 's', [service])


def register_host(self, _service):
    self.EmitSignal(MAIN_IFACE, 'StatusNotifierHostRegistered', '', [])


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
        'IsStatusNotifierHostRegistered': dbus.Boolean(True),
        'ProtocolVersion': dbus.Int32(0),
    })
    mock.AddMethod(MAIN_IFACE, 'RegisterStatusNotifierItem', 's', '', register_item)
    mock.AddMethod(MAIN_IFACE, 'RegisterStatusNotifierHost', 's', '', register_host)
    fd = (parameters or {}).get('ready_fd')
    if fd is not None:
        os.write(int(fd), b'ready\n')
        os.close(int(fd))
