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
import signal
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


def collect(stream, into):
    try:
        while True:
            piece = stream.read1(65536) if hasattr(stream, "read1") else stream.read(65536)
            if not piece:
                break
            into.append(piece)
    except (OSError, ValueError):
        pass


def feed(stream, data):
    try:
        stream.write(data)
    except (OSError, ValueError):
        pass
    try:
        stream.close()
    except (OSError, ValueError):
        pass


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
        if uid_mapped(entry.pw_uid):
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
    outs, errs = [], []
    readers = [threading.Thread(target=collect, args=(proc.stdout, outs), daemon=True),
               threading.Thread(target=collect, args=(proc.stderr, errs), daemon=True)]
    for r in readers:
        r.start()
    threading.Thread(target=feed, args=(proc.stdin, script), daemon=True).start()
    timed_out = False
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        proc.wait()
    for r in readers:
        r.join(0.25)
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
