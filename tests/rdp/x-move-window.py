#!/usr/bin/env python3
# Moves xfreerdp's window (the top-level window titled "FreeRDP: ...") on the X display of
# DISPLAY, as a user dragging it would; with no window manager the move is direct.
#   x-move-window.py X Y
import ctypes
import sys

x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                           ctypes.POINTER(ctypes.c_uint)]
x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
x11.XMoveWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

dpy = x11.XOpenDisplay(None)
if not dpy:
    sys.exit("x-move-window: cannot open the display")
root, parent = ctypes.c_ulong(), ctypes.c_ulong()
kids, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
x11.XQueryTree(dpy, x11.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(parent),
               ctypes.byref(kids), ctypes.byref(n))
moved = 0
for i in range(n.value):
    name = ctypes.c_char_p()
    if x11.XFetchName(dpy, kids[i], ctypes.byref(name)) and name.value and \
            name.value.startswith(b"FreeRDP:"):
        x11.XMoveWindow(dpy, kids[i], int(sys.argv[1]), int(sys.argv[2]))
        moved += 1
x11.XSync(dpy, 0)
x11.XCloseDisplay(dpy)
sys.exit(0 if moved else "x-move-window: no FreeRDP window")
