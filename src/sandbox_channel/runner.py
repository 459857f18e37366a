#!/usr/bin/env python3
# VELK command runner: the sandbox end of the command channel.
#
# Greets with "VELK-RUNNER 1", then reads requests "REQ <id> <user> <timeout> <len>\n<script>" on
# standard input and answers each with "RES <id> <exit> <timed out> <out len> <err len>\n" followed
# by the two outputs on standard output. Every script runs as its own "/bin/sh -s" in a process
# group of its own, as the requested user, with an environment built from scratch; a script that
# outlives its time limit loses its whole process group. Answers come back as scripts finish.
import os
import pwd
import grp
import selectors
import shutil
import signal
import time
import subprocess
import sys
import threading

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:/usr/local/games"

write_lock = threading.Lock()
out = sys.stdout.buffer


def read_lang():
    try:
        with open("/etc/default/locale", "r", encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("LANG="):
                    return line[5:].strip().strip('"')
    except OSError:
        pass
    return "C.UTF-8"


LANG = read_lang()
SETPRIV = shutil.which("setpriv", path=PATH)


def uid_mapped(uid):
    # A user namespace that maps only root (a sandbox of a user without subordinate ids) cannot
    # switch to another uid; such users get a nested namespace of their own instead.
    try:
        with open("/proc/self/uid_map", "r") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and int(parts[0]) <= uid < int(parts[0]) + int(parts[2]):
                    return True
    except (OSError, ValueError):
        return True
    return False


def answer(req_id, code, timed_out, stdout, stderr):
    head = "RES %d %d %d %d %d\n" % (req_id, code, 1 if timed_out else 0, len(stdout), len(stderr))
    with write_lock:
        out.write(head.encode() + stdout + stderr)
        out.flush()


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass


def end_signal(proc):
    """A descriptor that becomes readable when the shell ends: its pidfd, or a pipe written by a
    waiting thread where pidfds are missing."""
    try:
        return os.pidfd_open(proc.pid)
    except (AttributeError, OSError):
        r, w = os.pipe()

        def wait_and_tell():
            proc.wait()
            os.write(w, b"x")
            os.close(w)

        threading.Thread(target=wait_and_tell, daemon=True).start()
        return r


def pump(proc, script, timeout):
    """Feeds the script, collects both outputs and waits for the shell with one selector: the
    shell's end is seen through its pidfd, so nothing polls. After the end, output still arriving
    is taken for at most 0.25 s (a background job may hold the pipes open)."""
    outs, errs = [], []
    timed_out = False
    sel = selectors.DefaultSelector()
    pidfd = end_signal(proc)
    sel.register(pidfd, selectors.EVENT_READ, "end")
    for stream, into in ((proc.stdout, outs), (proc.stderr, errs)):
        os.set_blocking(stream.fileno(), False)
        sel.register(stream.fileno(), selectors.EVENT_READ, into)
    pending = memoryview(script)
    stdin_fd = proc.stdin.fileno()
    if pending:
        os.set_blocking(stdin_fd, False)
        sel.register(stdin_fd, selectors.EVENT_WRITE, "in")
    else:
        proc.stdin.close()
    deadline = time.monotonic() + timeout
    ended_at = None
    open_streams = 2
    while open_streams > 0:
        now = time.monotonic()
        if ended_at is None and now >= deadline:
            timed_out = True
            kill_group(proc)
            proc.wait()
            ended_at = time.monotonic()
        limit = (ended_at + 0.25) if ended_at is not None else deadline
        if now >= limit and ended_at is not None:
            break
        for key, _ in sel.select(max(0.0, limit - now)):
            if key.data == "end":
                sel.unregister(pidfd)
                proc.wait()
                ended_at = time.monotonic()
            elif key.data == "in":
                try:
                    n = os.write(stdin_fd, pending[:65536])
                    pending = pending[n:]
                except BlockingIOError:
                    continue
                except OSError:
                    pending = memoryview(b"")
                if not pending:
                    sel.unregister(stdin_fd)
                    proc.stdin.close()
            else:
                try:
                    piece = os.read(key.fd, 65536)
                except BlockingIOError:
                    continue
                except OSError:
                    piece = b""
                if piece:
                    key.data.append(piece)
                else:
                    sel.unregister(key.fd)
                    open_streams -= 1
    if ended_at is None:
        # Both outputs closed before the end was seen: wait for the shell within the limit.
        try:
            proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            timed_out = True
            kill_group(proc)
            proc.wait()
    if not proc.stdin.closed:
        try:
            proc.stdin.close()
        except OSError:
            pass
    sel.close()
    os.close(pidfd)
    for stream in (proc.stdout, proc.stderr):
        try:
            stream.close()
        except OSError:
            pass
    return outs, errs, timed_out


def handle(req_id, user, timeout, script):
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        answer(req_id, 1, False, b"", ("getpwnam(%s): no matching entries in passwd\n" % user).encode())
        return
    env = {
        "HOME": entry.pw_dir,
        "USER": user,
        "LOGNAME": user,
        "SHELL": entry.pw_shell or "/bin/sh",
        "PATH": PATH,
        "LANG": LANG,
        "TERM": "xterm-256color",
        "PWD": "/",
    }
    argv = ["/bin/sh", "-s"]
    kwargs = {}
    if entry.pw_uid != 0:
        if uid_mapped(entry.pw_uid) and SETPRIV:
            # setpriv switches user, group and supplementary groups and then becomes the shell: the
            # start stays a cheap vfork, where switching in the child would need a full fork.
            argv = [SETPRIV, "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid, "--init-groups", "--"] + argv
        elif uid_mapped(entry.pw_uid):
            groups = [g.gr_gid for g in grp.getgrall() if user in g.gr_mem and g.gr_gid != entry.pw_gid]
            kwargs = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": groups}
        else:
            argv = ["unshare", "--user", "--map-user=%d" % entry.pw_uid, "--map-group=%d" % entry.pw_gid,
                    "--"] + argv
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                cwd="/", env=env, start_new_session=True, close_fds=True, **kwargs)
    except Exception as e:  # the shell did not start
        answer(req_id, 127, False, b"", (str(e) + "\n").encode())
        return
    outs, errs, timed_out = pump(proc, script, timeout)
    if timed_out:
        code = 124
    elif proc.returncode < 0:
        code = 128 - proc.returncode
    else:
        code = proc.returncode
    answer(req_id, code, timed_out, b"".join(outs), b"".join(errs))


def main():
    with write_lock:
        out.write(b"VELK-RUNNER 1\n")
        out.flush()
    inp = sys.stdin.buffer
    while True:
        line = inp.readline()
        if not line:
            return
        parts = line.split()
        if len(parts) != 5 or parts[0] != b"REQ":
            return
        try:
            req_id = int(parts[1])
            user = parts[2].decode()
            timeout = float(parts[3])
            n = int(parts[4])
        except ValueError:
            return
        script = inp.read(n) if n > 0 else b""
        if len(script) < n:
            return
        threading.Thread(target=handle, args=(req_id, user, timeout, script), daemon=True).start()


if __name__ == "__main__":
    main()
