# Programs the host starts in a task's container ("--attach"): their standard streams handed over
# root's Unix socket of the container, the program started by the container's runner.
import json
import os
import pwd
import selectors
import socket
import struct
import subprocess
import sys
import threading
from . import base, jobs, users


def attach_plan(request):
    user = request.get("user")
    confinement = request.get("confinement") or "command"
    argv = request.get("argv")
    env = request.get("env")
    cwd = request.get("cwd") or "/"
    if not isinstance(user, str) or confinement not in base.CONFINEMENTS or not isinstance(cwd, str):
        return "bad request\n"
    if not isinstance(argv, list) or not argv or not all(isinstance(a, str) and "\0" not in a for a in argv):
        return "bad request\n"
    if env is not None and not (isinstance(env, dict) and all(
            isinstance(k, str) and isinstance(v, str) and "\0" not in k + v and "=" not in k for k, v in env.items())):
        return "bad request\n"
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        return "getpwnam(%s): no matching entries in passwd\n" % user
    if request.get("tty"):
        # The program's own session, with the handed terminal as its controlling one.
        argv = [base.SETSID, "--ctty"] + argv
    plan = users.shell_plan(user, entry, {}, confinement, argv=argv, env=env)
    if isinstance(plan, str):
        return plan
    return plan, cwd, not request.get("tty")


def attach_one(conn):
    fds = []
    proc = None
    try:
        pid, uid, _ = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
        if uid != 0:
            return
        conn.settimeout(10)
        data, fds, _, _ = socket.recv_fds(conn, 65536, 3)
        conn.settimeout(None)
        if len(fds) != 3 or not data.endswith(b"\n"):
            conn.sendall(b"EXIT 2\n")
            return
        try:
            request = json.loads(data)
        except ValueError:
            request = None
        plan = attach_plan(request) if isinstance(request, dict) else "bad request\n"
        if isinstance(plan, str):
            os.write(fds[2], plan.encode())
            conn.sendall(b"EXIT 2\n")
            return
        (argv, env, kwargs), cwd, own_session = plan
        with jobs.spawn_lock:
            if jobs.ending:
                os.write(fds[2], jobs.STOPPED)
                conn.sendall(b"EXIT 125\n")
                return
            try:
                proc = subprocess.Popen(argv, stdin=fds[0], stdout=fds[1], stderr=fds[2], cwd=cwd, env=env,
                                        start_new_session=own_session, close_fds=True, **kwargs)
            except Exception as e:  # the program did not start
                os.write(fds[2], (str(e) + "\n").encode())
                conn.sendall(b"EXIT 127\n")
                return
            jobs.begin_job(proc.pid)
        for fd in fds:
            os.close(fd)
        fds = []
        conn.sendall(b"PID %d\n" % proc.pid)
        sel = selectors.DefaultSelector()
        pidfd = base.end_signal(proc)
        sel.register(pidfd, selectors.EVENT_READ, "end")
        sel.register(conn, selectors.EVENT_READ, "peer")
        gone = False
        while proc.poll() is None and not gone:
            for key, _ in sel.select(1.0):
                if key.data == "peer":
                    try:
                        gone = not conn.recv(4096)
                    except OSError:
                        gone = True
        sel.close()
        os.close(pidfd)
        if gone:
            # The one who started it is gone: so is the program's group.
            base.kill_group(proc)
        proc.wait()
        code = 128 - proc.returncode if proc.returncode < 0 else proc.returncode
        if not gone:
            conn.sendall(b"EXIT %d\n" % code)
    except (OSError, ValueError, struct.error):
        pass
    finally:
        for fd in fds:
            try:
                os.close(fd)
            except OSError:
                pass
        if proc is not None:
            jobs.end_job(proc.pid)
        conn.close()


def serve_attach(listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            continue
        threading.Thread(target=attach_one, args=(conn,), daemon=True).start()


def attach_main(args):
    """"--attach <id> <user> <confinement> -- <argv>": the program runs in the container with this
    process's standard input, output and error; this process ends with its exit code."""
    if len(args) < 5 or args[3] != "--" or not base.CONTAINER_ID.match(args[0]):
        sys.stderr.write("usage: runner --attach <id> <user> <confinement> -- <program> [args]\n")
        return 2
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        conn.connect(os.path.join(base.CONTAINERS, args[0]))
    except OSError as e:
        sys.stderr.write("the task's container does not run: %s\n" % e.strerror)
        return 125
    request = json.dumps({"user": args[1], "confinement": args[2], "argv": args[4:]}).encode() + b"\n"
    socket.send_fds(conn, [request], [0, 1, 2])
    # The program holds them now; whoever reads its output sees the end when it and its children
    # close theirs.
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.close(null)
    reader = conn.makefile("rb")
    for line in reader:
        if line.startswith(b"EXIT "):
            try:
                return int(line[5:])
            except ValueError:
                return 125
    return 125
