# The channel's protocol (requests in, answers out) and the start, which picks the part of the
# runner the command line asks for. This module is the top of the package: it may import every
# other module, and none imports it (the package's own description is in __init__.py).
import os
import pwd
import sys
import threading
from . import attach, base, containers, git_guard, git_stage, jobs, users
from .wire import answer, parse_variables, request_head  # noqa: F401 (the channel's framing)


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
        sys.exit(git_guard.writable_main(sys.argv[2:], staged=git_stage.staged_main))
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
            jobs.released = True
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
