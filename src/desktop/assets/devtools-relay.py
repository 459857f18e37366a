#!/usr/bin/python3 -I
# VELK: the browser's DevTools for this user alone. "devtools-relay <socket> -- <program> [args]"
# starts the browser with its DevTools on a pipe (it reads fd 3 and writes fd 4, one JSON message
# per NUL) and relays that pipe to a Unix socket in a folder only this user can open: no TCP port,
# so no other process of the machine can drive the browser. The program (root) connects there.
# Only whole messages reach the browser; every message of the browser goes to every client, which
# keep to ids and sessions of their own. The relay ends with the browser, and the browser with it.
# Where a relay of this user already answers, the browser hands over to the running one: the
# program runs as it is.
import os
import selectors
import socket
import stat
import sys


def private_folder(path):
    folder = os.path.dirname(path)
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(folder)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or stat.S_IMODE(st.st_mode) & 0o077:
        sys.stderr.write("devtools-relay: %s is not a folder of this user's alone\n" % folder)
        sys.exit(126)


def relay_answers(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def start(argv, to_browser, from_browser):
    pid = os.fork()
    if pid == 0:
        # Moved out of the way first: a pipe end may itself be fd 3 or 4.
        r = os.dup(to_browser)
        w = os.dup(from_browser)
        os.dup2(r, 3)
        os.dup2(w, 4)
        os.closerange(5, 1024)
        try:
            os.execvp(argv[0], argv)
        except OSError as e:
            sys.stderr.write("devtools-relay: %s: %s\n" % (argv[0], e.strerror))
        os._exit(127)
    return pid


def main(args):
    if len(args) < 3 or args[1] != "--":
        sys.stderr.write("usage: devtools-relay <socket> -- <program> [args]\n")
        return 2
    path, argv = args[0], args[2:]
    private_folder(path)
    if relay_answers(path):
        os.execvp(argv[0], argv)
    browser_in, to_browser = os.pipe()
    from_browser, browser_out = os.pipe()
    pid = start(argv, browser_in, browser_out)
    os.close(browser_in)
    os.close(browser_out)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old = os.umask(0o177)
    server.bind(path)
    os.umask(old)
    os.chmod(path, 0o600)
    server.listen(8)
    sel = selectors.DefaultSelector()
    sel.register(server, selectors.EVENT_READ, "server")
    sel.register(from_browser, selectors.EVENT_READ, "browser")
    clients = {}  # socket -> bytes of its message not yet whole
    pending = b""
    try:
        while True:
            for key, _ in sel.select():
                if key.data == "server":
                    conn, _ = server.accept()
                    clients[conn] = b""
                    sel.register(conn, selectors.EVENT_READ, "client")
                elif key.data == "browser":
                    chunk = os.read(from_browser, 65536)
                    if not chunk:
                        return 0
                    pending += chunk
                    end = pending.rfind(b"\0")
                    if end < 0:
                        continue
                    whole, pending = pending[:end + 1], pending[end + 1:]
                    for conn in list(clients):
                        try:
                            conn.sendall(whole)
                        except OSError:
                            sel.unregister(conn)
                            del clients[conn]
                            conn.close()
                else:
                    conn = key.fileobj
                    if conn not in clients:
                        continue  # dropped above in this same round
                    try:
                        chunk = conn.recv(65536)
                    except OSError:
                        chunk = b""
                    if not chunk:
                        sel.unregister(conn)
                        del clients[conn]
                        conn.close()
                        continue
                    clients[conn] += chunk
                    end = clients[conn].rfind(b"\0")
                    if end >= 0:
                        whole, clients[conn] = clients[conn][:end + 1], clients[conn][end + 1:]
                        view = memoryview(whole)
                        while view:
                            view = view[os.write(to_browser, view):]
    except BrokenPipeError:
        return 0  # the browser is gone
    finally:
        try:
            os.unlink(path)
        except OSError:
            pass
        os.close(to_browser)
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
