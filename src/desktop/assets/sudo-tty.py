#!/usr/bin/python3 -I
# Joins the caller's terminal to the terminal of a command that the user allowed.
import os
import select
import signal
import socket
import struct
import sys
import termios
import time
import tty

B = "/var/lib/velk-root"


def size_frame():
    try:
        import fcntl
        rows, cols, _, _ = struct.unpack("HHHH", fcntl.ioctl(1, termios.TIOCGWINSZ, b"\0" * 8))
    except OSError:
        return b""
    return b"\x01" + struct.pack(">H", 4) + struct.pack(">HH", rows, cols)


def main():
    rid = sys.argv[1]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(os.path.join(B, "tty", rid))
    except OSError as e:
        print("sudo: no terminal for the command: %s" % e, file=sys.stderr)
        return 1
    old = None
    if os.isatty(0):
        old = termios.tcgetattr(0)
        tty.setraw(0)
    resized = [True]
    signal.signal(signal.SIGWINCH, lambda *_: resized.__setitem__(0, True))
    try:
        while True:
            if resized[0]:
                resized[0] = False
                frame = size_frame()
                if frame:
                    s.sendall(frame)
            try:
                ready, _, _ = select.select([0, s], [], [])
            except InterruptedError:
                continue
            if s in ready:
                data = s.recv(65536)
                if not data:
                    break
                os.write(1, data)
            if 0 in ready:
                data = os.read(0, 4096)
                if not data:
                    s.shutdown(socket.SHUT_WR)
                    continue
                s.sendall(b"\x00" + struct.pack(">H", len(data)) + data)
    finally:
        if old is not None:
            termios.tcsetattr(0, termios.TCSADRAIN, old)
    for _ in range(50):
        try:
            with open(os.path.join(B, "done", rid)) as f:
                line = f.readline().strip()
            return int(line) if line else 1
        except (OSError, ValueError):
            time.sleep(0.1)
    return 1


sys.exit(main())
