#!/usr/bin/env python3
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
# with an environment built from scratch; a script that outlives its time limit loses its whole
# process group. Such shells are started ahead per user and wait for the next scripts. Answers
# come back as scripts finish.
#
# A script of a user other than root runs with no-new-privileges and the seccomp filter of its
# confinement, which the sandbox's confine program (CONFINE) applies after the switch to the user:
# the user's runner is started through it, so every script it starts inherits both; a script
# started one by one goes through it itself. Without them such a script does not run.
import ctypes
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
AS_USER = len(sys.argv) > 2 and sys.argv[1] == "--as-user"
CONFINE = "/usr/local/lib/velk-confine/confine"
CONFINEMENTS = ("command", "desktop")
MAX_ANSWER = 536870912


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


def make_undumpable():
    """Keeps programs of the same user from opening this process's pipes or tracing it, and names
    the process "velk-runner", so that a look at the user's processes can tell it from the user's
    own work."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(15, b"velk-runner", 0, 0, 0)  # PR_SET_NAME
        return libc.prctl(4, 0, 0, 0, 0) == 0  # PR_SET_DUMPABLE, 0
    except (OSError, AttributeError):
        return False


def request_head(req_id, user, timeout, script, block):
    if block:
        return b"REQ %d %s %s %d %d\n" % (req_id, user.encode(), repr(timeout).encode(), len(script), len(block))
    return b"REQ %d %s %s %d\n" % (req_id, user.encode(), repr(timeout).encode(), len(script))


class UserRunner:
    """The runner of one user, for that user's scripts."""

    def __init__(self, entry, confinement):
        self.lock = threading.Lock()  # guards pending, alive and the runner's input
        self.pending = set()
        self.alive = False
        argv = [SETPRIV, "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid, "--init-groups", "--",
                CONFINE, confinement, "--",
                sys.executable, "-u", os.path.abspath(sys.argv[0]), "--as-user", confinement]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     cwd="/", env={"PATH": PATH, "LANG": LANG}, close_fds=True)
        if not self.proc.stdout.readline().startswith(b"VELK-RUNNER "):
            self.stop()
            raise OSError("the user's runner did not greet")
        self.alive = True
        threading.Thread(target=self.forward, daemon=True).start()

    def stop(self):
        try:
            self.proc.kill()
        except OSError:
            pass

    def send(self, req_id, user, timeout, script, block):
        """False when the runner is gone; the script was then not handed over."""
        with self.lock:
            if not self.alive:
                return False
            self.pending.add(req_id)
            try:
                self.proc.stdin.write(request_head(req_id, user, timeout, script, block) + script + block)
                self.proc.stdin.flush()
            except OSError:
                self.pending.discard(req_id)
                self.alive = False
                self.stop()
                return False
        return True

    def forward(self):
        source = self.proc.stdout
        while True:
            parts = source.readline().split()
            if len(parts) != 6 or parts[0] != b"RES":
                break
            try:
                req_id, code, out_len, err_len = int(parts[1]), int(parts[2]), int(parts[4]), int(parts[5])
            except ValueError:
                break
            if out_len < 0 or err_len < 0 or out_len + err_len > MAX_ANSWER:
                break
            data = source.read(out_len + err_len)
            if len(data) < out_len + err_len:
                break
            with self.lock:
                ours = req_id in self.pending
                self.pending.discard(req_id)
            if ours:
                answer(req_id, code, parts[3] == b"1", data[:out_len], data[out_len:])
        with self.lock:
            self.alive = False
            left = sorted(self.pending)
            self.pending.clear()
        self.stop()
        for req_id in left:
            answer(req_id, 125, False, b"", b"the user's runner ended\n")


user_runners = {}
user_runners_lock = threading.Lock()


def user_runner(entry, confinement):
    """The kept runner of this user and confinement, started when missing; None where one cannot
    run."""
    if AS_USER or entry.pw_uid == os.geteuid() or not SETPRIV or not uid_mapped(entry.pw_uid):
        return None
    key = (entry.pw_uid, confinement)
    with user_runners_lock:
        runner = user_runners.get(key)
        if runner is not None and runner.alive:
            return runner
        try:
            runner = UserRunner(entry, confinement)
        except OSError:
            return None
        user_runners[key] = runner
        return runner


def dispatch(req_id, user, confinement, timeout, script, block, variables):
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        entry = None
    if entry is not None:
        runner = user_runner(entry, confinement)
        if runner is not None and runner.send(req_id, user, timeout, script, block):
            return
    threading.Thread(target=handle, args=(req_id, user, confinement, timeout, script, variables), daemon=True).start()


def shell_plan(user, entry, variables, confinement):
    """How a script of `user` starts: (argv, environment, Popen arguments), or an error text."""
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
    for name, value in variables.items():
        env.setdefault(name, value)
    argv = ["/bin/sh", "-s"]
    kwargs = {}
    if entry.pw_uid != 0 and os.geteuid() == 0:
        argv = [CONFINE, confinement, "--"] + argv
    if entry.pw_uid != os.geteuid():
        if AS_USER:
            return "a user's runner runs only that user's scripts\n"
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
    return argv, env, kwargs


def start_shell(plan):
    argv, env, kwargs = plan
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            cwd="/", env=env, start_new_session=True, close_fds=True, **kwargs)


# Started shells per user wait for their scripts, so starting a shell is not part of a script's
# round trip: the script is handed over as it arrives and the spares are refilled after the answer.
# A spare serves only a script without variables and only while its start plan is still the one a
# script of that user gets (the password entry may have changed since).
spares = {}
spares_starting = {}
spares_awaited = set()
spares_cond = threading.Condition()


def end_shell(proc):
    kill_group(proc)
    proc.wait()
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        try:
            stream.close()
        except OSError:
            pass


SPARES = 2  # enough that scripts sent one right after another each find one ready
# A spare unused this long ends, so a resting sandbox shows no shells of its user (the keep-awake
# check counts the user's processes); tests shorten it.
SPARE_IDLE = float(os.environ.get("VELK_RUNNER_SPARE_IDLE") or 300)
reaper_started = False


def reap_spares():
    while True:
        time.sleep(max(0.05, min(SPARE_IDLE / 4, 30)))
        now = time.monotonic()
        ended = []
        with spares_cond:
            for waiting in spares.values():
                ended += [s[0] for s in waiting if now - s[2] >= SPARE_IDLE]
                waiting[:] = [s for s in waiting if now - s[2] < SPARE_IDLE]
        for proc in ended:
            end_shell(proc)


def take_spare(user, plan):
    with spares_cond:
        waiting = spares.setdefault(user, [])
        if not waiting and spares_starting.get(user, 0) and user not in spares_awaited:
            spares_awaited.add(user)
            spares_cond.wait_for(lambda: spares[user] or not spares_starting.get(user, 0), timeout=5)
            spares_awaited.discard(user)
        found = spares[user].pop(0) if spares[user] else None
    if found is None:
        return None
    proc, made_for, _ = found
    if made_for != plan or proc.poll() is not None:
        end_shell(proc)
        return None
    return proc


def make_spare(user, plan):
    global reaper_started
    with spares_cond:
        if spares_starting.get(user, 0) + len(spares.get(user, [])) >= SPARES:
            return
        spares_starting[user] = spares_starting.get(user, 0) + 1
        if not reaper_started:
            reaper_started = True
            threading.Thread(target=reap_spares, daemon=True).start()
    try:
        proc = start_shell(plan)
    except Exception:  # the next script starts its own shell and reports why
        proc = None
    with spares_cond:
        spares_starting[user] -= 1
        if proc is not None:
            spares.setdefault(user, []).append((proc, plan, time.monotonic()))
        spares_cond.notify_all()


def handle(req_id, user, confinement, timeout, script, variables):
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        answer(req_id, 1, False, b"", ("getpwnam(%s): no matching entries in passwd\n" % user).encode())
        return
    plan = shell_plan(user, entry, variables, confinement)
    key = (user, confinement)  # a spare is started for one confinement
    if isinstance(plan, str):
        answer(req_id, 1, False, b"", plan.encode())
        return
    proc = None
    if not variables:
        proc = take_spare(key, plan)
    if proc is None:
        try:
            proc = start_shell(plan)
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
    if not variables:
        make_spare(key, plan)
        make_spare(key, plan)


def main():
    # Threads hand the interpreter to each other at every wait; a thread woken by a pipe should not
    # wait the default 5 ms for one that is busy starting a shell.
    sys.setswitchinterval(0.0005)
    if AS_USER and not make_undumpable():
        return  # no greeting: the scripts of this user then switch user one by one
    with write_lock:
        out.write(b"VELK-RUNNER 1\n")
        out.flush()
    inp = sys.stdin.buffer
    while True:
        line = inp.readline()
        if not line:
            return
        parts = line.split()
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
        if confinement not in CONFINEMENTS:
            answer(req_id, 2, False, b"", b"unknown confinement\n")
            continue
        dispatch(req_id, user, confinement, timeout, script, block, variables)


if __name__ == "__main__":
    main()
