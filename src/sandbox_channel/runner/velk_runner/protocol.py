# VELK command runner: the sandbox end of the command channel.
#
# Greets with "VELK-RUNNER 1", then reads requests "REQ <id> <user> <timeout> <len>\n<script>" on
# standard input and answers each with "RES <id> <exit> <timed out> <out len> <err len>\n" followed
# by the two outputs on standard output. A request may carry a sixth number, the length of a block
# of variables that follows the script ("NAME\0value\0" each): values that must never stand in the
# script's text (an access token) reach the script's environment this way. A seventh word names
# the confinement of a script of a user other than root ("command" when missing, or "desktop").
#
# Scripts of another user than the runner's own go to a runner of that user, started once with
# setpriv and then kept ("--as-user"): each script then starts with a single exec of the shell,
# not an exec of setpriv before it. That runner cannot be looked into or traced by the user's own
# programs (it is not dumpable), and only answers to the requests it was given are passed on.
# Every script runs as its own "/bin/sh -s" in a process group of its own, as the requested user,
# with an environment built from scratch (a script whose first line is "#!/bin/bash" runs as
# "/bin/bash -s" instead); a script that outlives its time limit loses its whole
# process group. Such shells are started ahead per user and wait for the next scripts. Answers
# come back as scripts finish.
#
# A script of a user other than root runs with no-new-privileges and the seccomp filter of its
# confinement, which the sandbox's confine program (CONFINE) applies after the switch to the user:
# the user's runner is started through it, so every script it starts inherits both; a script
# started one by one goes through it itself. Without them such a script does not run.
#
# "--container <id>" makes the runner of one task's container. It starts every command of the task
# itself (no runner of another user; its shells started ahead are its own children and not the
# task's work) and is the subreaper of all it starts: whatever a command does to get away (a new session, a double fork, a cleared
# environment), it stays a descendant of this runner, and its orphans become this runner's
# children. Besides requests it takes "END <id>" (kill everything below it, in rounds until
# nothing is left or the time is up, answer "ended <n> left <m>" as the output of request <id>, and
# exit) and "FREE" (its task let go: exit as soon as nothing of the task runs). When its input ends
# it ends its processes first. Programs that the host starts in the container come through a Unix
# socket of root's (CONTAINERS/<id>): "runner --attach <id> <user> <confinement> -- <argv>" hands
# its standard input, output and error over, the container's runner starts the program with them
# and the attach ends with the program's exit code; when the attach goes away, the program's
# process group is killed.
import ctypes
import errno
import json
import os
import pwd
import grp
import re
import select
import selectors
import shutil
import signal
import socket
import stat
import struct
import time
import subprocess
import sys
import threading
#
# This module holds the channel's protocol (requests in, answers out) and the start, which picks
# the part of the runner the command line asks for.
import os
import pwd
import sys
import threading
from . import attach, base, containers, git_guard, users


def answer(req_id, code, timed_out, stdout, stderr):
    head = "RES %d %d %d %d %d\n" % (req_id, code, 1 if timed_out else 0, len(stdout), len(stderr))
    with base.write_lock:
        base.out.write(head.encode() + stdout + stderr)
        base.out.flush()


def parse_variables(block):
    """The variables of a request, or None when the block is malformed."""
    if not block:
        return {}
    parts = block.split(b"\0")
    if parts[-1] != b"" or len(parts) % 2 != 1:
        return None
    found = {}
    for i in range(0, len(parts) - 1, 2):
        name = parts[i]
        if not name or not (name[:1].isalpha() or name[:1] == b"_") or not all(
                c == 95 or 48 <= c <= 57 or 65 <= c <= 90 or 97 <= c <= 122 for c in name):
            return None
        found[os.fsdecode(name)] = os.fsdecode(parts[i + 1])
    return found


def request_head(req_id, user, timeout, script, block):
    if block:
        return b"REQ %d %s %s %d %d\n" % (req_id, user.encode(), repr(timeout).encode(), len(script), len(block))
    return b"REQ %d %s %s %d\n" % (req_id, user.encode(), repr(timeout).encode(), len(script))


def dispatch(req_id, user, confinement, timeout, script, block, variables):
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        entry = None
    if entry is not None:
        runner = users.user_runner(entry, confinement)
        if runner is not None and runner.send(req_id, user, timeout, script, block):
            return
    threading.Thread(target=users.handle, args=(req_id, user, confinement, timeout, script, variables), daemon=True).start()


def main():
    # Threads hand the interpreter to each other at every wait; a thread woken by a pipe should not
    # wait the default 5 ms for one that is busy starting a shell.
    sys.setswitchinterval(0.0005)
    if len(sys.argv) > 1 and sys.argv[1] == "--attach":
        sys.exit(attach.attach_main(sys.argv[2:]))
    if len(sys.argv) > 1 and sys.argv[1] == "--guard":
        sys.exit(git_guard.guard_main(sys.argv[2:]))
    if len(sys.argv) > 1 and sys.argv[1] == "--guard-daemon":
        sys.exit(git_guard.daemon_main())
    if len(sys.argv) > 1 and sys.argv[1] == "--git-writable":
        sys.exit(git_guard.writable_main(sys.argv[2:]))
    if base.AS_USER and not base.make_undumpable():
        return  # no greeting: the scripts of this user then switch user one by one
    if base.CONTAINER is not None and (not base.CONTAINER_ID.match(base.CONTAINER) or not containers.open_container()):
        return  # no greeting: the task's commands do not run uncontained
    with base.write_lock:
        base.out.write(b"VELK-RUNNER 1\n")
        base.out.flush()
    inp = sys.stdin.buffer
    while True:
        line = inp.readline()
        if not line:
            if base.CONTAINER:
                # Nobody can end this container any more: it ends what it holds itself.
                containers.end_container()
                containers.leave_container()
            return
        parts = line.split()
        if base.CONTAINER and len(parts) == 2 and parts[0] == b"END":
            killed, left = containers.end_container()
            try:
                answer(int(parts[1]), 0, False, b"ended %d left %d\n" % (killed, left), b"")
            except ValueError:
                pass
            containers.leave_container()
        if base.CONTAINER and parts == [b"FREE"]:
            containers.released = True
            continue
        if len(parts) not in (5, 6, 7) or parts[0] != b"REQ":
            return
        try:
            req_id = int(parts[1])
            user = parts[2].decode()
            timeout = float(parts[3])
            n = int(parts[4])
            m = int(parts[5]) if len(parts) >= 6 else 0
            confinement = parts[6].decode() if len(parts) == 7 else "command"
        except (ValueError, UnicodeDecodeError):
            return
        script = inp.read(n) if n > 0 else b""
        if len(script) < n:
            return
        block = inp.read(m) if m > 0 else b""
        if len(block) < m:
            return
        variables = parse_variables(block)
        if variables is None:
            answer(req_id, 2, False, b"", b"invalid variables\n")
            continue
        if confinement not in base.CONFINEMENTS:
            answer(req_id, 2, False, b"", b"unknown confinement\n")
            continue
        dispatch(req_id, user, confinement, timeout, script, block, variables)
