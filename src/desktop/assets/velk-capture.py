#!/usr/bin/python3 -I
# Feeds the video encoder from the X screen, only when the screen changed: the picture comes from a
# shared-memory image of the root window (MIT-SHM), changes from a damage watch (XDamage). One
# viewer at a time; the newest wins. A slow encoder makes pictures skip, never queue.
import ctypes
import ctypes.util
import fcntl
import os
import select
import socket
import subprocess
import sys
import time


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class ShmInfo(ctypes.Structure):
    _fields_ = [("shmseg", ctypes.c_ulong), ("shmid", ctypes.c_int), ("shmaddr", ctypes.c_void_p),
                ("readOnly", ctypes.c_int)]


class SetupError(Exception):
    pass


def usage():
    print("usage: velk-capture --port N --fps N -- encoder command", file=sys.stderr)
    sys.exit(2)


def parse(argv):
    port, fps, unix, cmd = 15903, 60, None, None
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--":
            cmd = argv[i + 1:]
            break
        if a in ("--port", "--fps", "--unix") and i + 1 < len(argv):
            if a == "--port":
                port = int(argv[i + 1])
            elif a == "--fps":
                fps = max(1, min(120, int(argv[i + 1])))
            else:
                unix = argv[i + 1]
            i += 2
            continue
        usage()
    if not cmd:
        usage()
    return port, fps, unix, cmd


class Screen:
    def __init__(self):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        xext = ctypes.CDLL(ctypes.util.find_library("Xext") or "libXext.so.6")
        dmg = ctypes.CDLL(ctypes.util.find_library("Xdamage") or "libXdamage.so.1")
        libc = ctypes.CDLL(None, use_errno=True)
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for f in ("XDefaultRootWindow",):
            getattr(x11, f).restype = ctypes.c_ulong
            getattr(x11, f).argtypes = [ctypes.c_void_p]
        for f in ("XDefaultScreen", "XConnectionNumber", "XPending", "XFlush"):
            getattr(x11, f).argtypes = [ctypes.c_void_p]
        for f in ("XDisplayWidth", "XDisplayHeight", "XDefaultDepth"):
            getattr(x11, f).argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XDefaultVisual.restype = ctypes.c_void_p
        x11.XDefaultVisual.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        xext.XShmQueryExtension.argtypes = [ctypes.c_void_p]
        xext.XShmCreateImage.restype = ctypes.POINTER(XImage)
        xext.XShmCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                         ctypes.c_char_p, ctypes.POINTER(ShmInfo), ctypes.c_uint, ctypes.c_uint]
        xext.XShmAttach.argtypes = [ctypes.c_void_p, ctypes.POINTER(ShmInfo)]
        xext.XShmDetach.argtypes = [ctypes.c_void_p, ctypes.POINTER(ShmInfo)]
        xext.XShmGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XImage), ctypes.c_int,
                                      ctypes.c_int, ctypes.c_ulong]
        dmg.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                              ctypes.POINTER(ctypes.c_int)]
        dmg.XDamageCreate.restype = ctypes.c_ulong
        dmg.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        dmg.XDamageSubtract.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
        libc.shmat.restype = ctypes.c_void_p
        libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        self.x11, self.xext, self.dmg, self.libc = x11, xext, dmg, libc
        self.dpy = x11.XOpenDisplay(None)
        if not self.dpy:
            raise SetupError("no X display")
        if not xext.XShmQueryExtension(self.dpy):
            raise SetupError("no MIT-SHM")
        ev, er = ctypes.c_int(), ctypes.c_int()
        if not dmg.XDamageQueryExtension(self.dpy, ctypes.byref(ev), ctypes.byref(er)):
            raise SetupError("no XDamage")
        scr = x11.XDefaultScreen(self.dpy)
        self.root = x11.XDefaultRootWindow(self.dpy)
        self.w, self.h = x11.XDisplayWidth(self.dpy, scr), x11.XDisplayHeight(self.dpy, scr)
        self.info = ShmInfo()
        img = xext.XShmCreateImage(self.dpy, x11.XDefaultVisual(self.dpy, scr), x11.XDefaultDepth(self.dpy, scr), 2,
                                   None, ctypes.byref(self.info), self.w, self.h)
        if not img or img.contents.bits_per_pixel != 32:
            raise SetupError("screen is not 32 bits per pixel")
        self.img = img
        size = img.contents.bytes_per_line * self.h
        self.info.shmid = libc.shmget(0, size, 0o1000 | 0o600)
        if self.info.shmid < 0:
            raise SetupError("shmget failed")
        self.info.shmaddr = libc.shmat(self.info.shmid, None, 0)
        libc.shmctl(self.info.shmid, 0, None)  # removed once the last user detaches
        img.contents.data = self.info.shmaddr
        self.info.readOnly = 0
        xext.XShmAttach(self.dpy, ctypes.byref(self.info))
        self.damage = dmg.XDamageCreate(self.dpy, self.root, 3)  # report non-empty
        x11.XFlush(self.dpy)
        self.size = size
        self.event = ctypes.create_string_buffer(192)

    def fd(self):
        return self.x11.XConnectionNumber(self.dpy)

    def drain(self):
        seen = False
        while self.x11.XPending(self.dpy):
            self.x11.XNextEvent(self.dpy, self.event)
            seen = True
        return seen

    def current_size(self):
        scr = self.x11.XDefaultScreen(self.dpy)
        return self.x11.XDisplayWidth(self.dpy, scr), self.x11.XDisplayHeight(self.dpy, scr)

    def take(self):
        self.dmg.XDamageSubtract(self.dpy, self.damage, 0, 0)
        self.xext.XShmGetImage(self.dpy, self.root, self.img, 0, 0, 0xFFFFFFFF)
        row = self.img.contents.bytes_per_line
        raw = ctypes.string_at(self.info.shmaddr, self.size)
        if row == self.w * 4:
            return raw
        return b"".join(raw[y * row:y * row + self.w * 4] for y in range(self.h))

    def close(self):
        try:
            self.xext.XShmDetach(self.dpy, ctypes.byref(self.info))
        except Exception:
            pass


def serve(conn, listener, fps, cmd):
    try:
        screen = Screen()
    except SetupError as e:
        print("velk-capture: %s" % e, file=sys.stderr)
        conn.close()
        time.sleep(1)
        return None
    size = "%dx%d" % (screen.w, screen.h)
    argv = [a.replace("{size}", size) for a in cmd]
    enc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=conn.fileno())
    try:
        fcntl.fcntl(enc.stdin.fileno(), 1031, 1 << 20)  # F_SETPIPE_SZ
    except OSError:
        pass
    step = 0.8 / fps
    reason, newcomer = "encoder stopped", None
    last = 0.0
    changed = True
    checked = time.monotonic()
    try:
        while True:
            now = time.monotonic()
            if changed and now - last >= step:
                last = now
                changed = False
                try:
                    enc.stdin.write(screen.take())
                    enc.stdin.flush()
                except (BrokenPipeError, OSError):
                    reason = "encoder ended (%s)" % enc.poll()
                    break
            wait = max(0.0, step - (time.monotonic() - last)) if changed else 1.0
            ready, _, _ = select.select([screen.fd(), conn, listener], [], [], wait)
            if listener in ready:
                newcomer, _ = listener.accept()
                reason = "new viewer"
                break
            if conn in ready:
                try:
                    data = conn.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    reason = "viewer left"
                    break
            if screen.drain():
                changed = True
            if enc.poll() is not None:
                reason = "encoder ended (%s)" % enc.returncode
                break
            if time.monotonic() - checked >= 1.0:
                checked = time.monotonic()
                if screen.current_size() != (screen.w, screen.h):
                    reason = "screen size changed"
                    break
    finally:
        try:
            enc.stdin.close()
        except OSError:
            pass
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()
        try:
            enc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            enc.kill()
            enc.wait()
        screen.close()
        print("velk-capture: %s" % reason, file=sys.stderr)
    return newcomer


def main():
    port, fps, unix, cmd = parse(sys.argv[1:])
    if unix:
        try:
            os.unlink(unix)
        except OSError:
            pass
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o077)
        listener.bind(unix)
        os.umask(old)
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
    listener.listen(4)
    conn = None
    while True:
        if conn is None:
            conn, _ = listener.accept()
        if conn.family == socket.AF_INET:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = serve(conn, listener, fps, cmd)


if __name__ == "__main__":
    main()
