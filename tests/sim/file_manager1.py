'''The desktop's file manager (org.freedesktop.FileManager1) as a python3-dbusmock template.

Its three methods only log their calls (GetCalls); load() says "ready" on fd 3 when the test that
started it passed one (the "ready_fd" parameter), since by then the name is owned.
'''
import os

BUS_NAME = 'org.freedesktop.FileManager1'
MAIN_OBJ = '/org/freedesktop/FileManager1'
MAIN_IFACE = 'org.freedesktop.FileManager1'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('ShowFolders', 'ass', '', ''),
        ('ShowItems', 'ass', '', ''),
        ('ShowItemProperties', 'ass', '', ''),
    ])
    fd = (parameters or {}).get('ready_fd')
    if fd is not None:
        os.write(int(fd), b'ready\n')
        os.close(int(fd))
