#!/usr/bin/python3
"""Sets window and root-window properties on the display named by DISPLAY, the way a window manager
would (or would not), one command per line on the socket at fd 3; each answered by a line:

  window HEX          a new window with WM_CLASS set to the bytes HEX ("-": no WM_CLASS) -> its id
  active ID           _NET_ACTIVE_WINDOW on the root: [ID]                                -> ok
  clients ID...       _NET_CLIENT_LIST on the root: [ID, ...]                             -> ok
  destroy ID          destroys the window                                                 -> ok
"""
import os
import socket

from Xlib import X, Xatom, display

d = display.Display()
root = d.screen().root
NET_ACTIVE_WINDOW = d.intern_atom("_NET_ACTIVE_WINDOW")
NET_CLIENT_LIST = d.intern_atom("_NET_CLIENT_LIST")
windows = {}

link = socket.socket(fileno=3)
lines = link.makefile("r")
for line in lines:
    words = line.split()
    answer = "ok"
    if words[0] == "window":
        w = root.create_window(0, 0, 10, 10, 0, X.CopyFromParent)
        if words[1] != "-":
            w.change_property(Xatom.WM_CLASS, Xatom.STRING, 8, bytes.fromhex(words[1]))
        windows[w.id] = w
        answer = str(w.id)
    elif words[0] == "active":
        root.change_property(NET_ACTIVE_WINDOW, Xatom.WINDOW, 32, [int(words[1])])
    elif words[0] == "clients":
        root.change_property(NET_CLIENT_LIST, Xatom.WINDOW, 32, [int(w) for w in words[1:]])
    elif words[0] == "destroy":
        windows.pop(int(words[1])).destroy()
    d.sync()
    link.sendall((answer + "\n").encode())
