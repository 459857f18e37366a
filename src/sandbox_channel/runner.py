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
import json
import os
import pwd
import grp
import re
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

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:/usr/local/games"

write_lock = threading.Lock()
out = sys.stdout.buffer
AS_USER = len(sys.argv) > 2 and sys.argv[1] == "--as-user"
CONTAINER_ID = re.compile(r"^[a-z0-9-]{1,64}$")
CONTAINER = sys.argv[2] if len(sys.argv) > 2 and sys.argv[1] == "--container" else None
# Local mode: the machine itself is the sandbox and has no confine program.
NO_CONFINE = CONTAINER is not None and "--no-confine" in sys.argv[3:]
CONTAINERS = "/run/velk-containers"
CONFINE = "/usr/local/lib/velk-confine/confine"
CONFINEMENTS = ("command", "desktop")
MAX_ANSWER = 536870912
END_LIMIT = 5.0  # seconds for the rounds of a container's end
GREETING_LIMIT = 20.0  # seconds for a user's runner to greet
TASK_GROUP = "velk-task"  # every command of a task's container carries it (see task_groups)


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


def task_groups(user, entry):
    """The supplementary groups of a task's command of `user`: the user's own and the task group,
    which no unprivileged process can drop. The session bus refuses the calls that would make the
    session start or change something for its holder, and the emergency stop finds by it whatever a
    task started, wherever it got to. None outside a container, for root, or where the group is
    missing or not mapped (the user's own groups then apply)."""
    if not CONTAINER or entry.pw_uid == 0:
        return None
    try:
        gid = grp.getgrnam(TASK_GROUP).gr_gid
    except KeyError:
        return None
    try:
        with open("/proc/self/gid_map", "r") as f:
            mapped = any(len(p) == 3 and int(p[0]) <= gid < int(p[0]) + int(p[2]) for p in (l.split() for l in f))
    except (OSError, ValueError):
        mapped = False
    if not mapped:
        return None
    try:
        own = os.getgrouplist(user, entry.pw_gid)
    except OSError:
        own = [entry.pw_gid]
    return sorted(set(own) | {gid})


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
    """The runner of one user, for that user's scripts. Isolated ("-I"): nothing of the user's home
    (a start-up file among the user's Python packages) runs inside it."""

    def __init__(self, entry, confinement):
        self.lock = threading.Lock()  # guards pending, alive and the runner's input
        self.pending = set()
        self.alive = False
        argv = [SETPRIV, "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid, "--init-groups", "--",
                CONFINE, confinement, "--",
                sys.executable, "-I", "-u", os.path.abspath(sys.argv[0]), "--as-user", confinement]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     cwd="/", env={"PATH": PATH, "LANG": LANG}, close_fds=True)
        # Every request waits while this one starts: a runner that does not greet in time is ended,
        # and the user's scripts then start one by one.
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            greeted = bool(sel.select(GREETING_LIMIT)) and self.proc.stdout.readline().startswith(b"VELK-RUNNER ")
        if not greeted:
            self.stop()
            self.proc.wait()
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
    if AS_USER or CONTAINER or entry.pw_uid == os.geteuid() or not SETPRIV or not uid_mapped(entry.pw_uid):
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


def user_env(user, entry):
    return {
        "HOME": entry.pw_dir,
        "USER": user,
        "LOGNAME": user,
        "SHELL": entry.pw_shell or "/bin/sh",
        "PATH": PATH,
        "LANG": LANG,
        "TERM": "xterm-256color",
        "PWD": "/",
    }


def shell_plan(user, entry, variables, confinement, argv=None, env=None):
    """How a script of `user` starts (or `argv`, with `env` in place of the user's environment):
    (argv, environment, Popen arguments), or an error text."""
    if env is None:
        env = user_env(user, entry)
        for name, value in variables.items():
            env.setdefault(name, value)
    argv = list(argv) if argv else ["/bin/sh", "-s"]
    kwargs = {}
    if entry.pw_uid != 0 and os.geteuid() == 0 and not NO_CONFINE:
        argv = [CONFINE, confinement, "--"] + argv
    if entry.pw_uid != os.geteuid():
        if AS_USER:
            return "a user's runner runs only that user's scripts\n"
        tasks = task_groups(user, entry)
        if uid_mapped(entry.pw_uid) and SETPRIV:
            # setpriv switches user, group and supplementary groups and then becomes the shell: the
            # start stays a cheap vfork, where switching in the child would need a full fork.
            groups = "--init-groups" if tasks is None else "--groups=" + ",".join(str(g) for g in tasks)
            argv = [SETPRIV, "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid, groups, "--"] + argv
        elif uid_mapped(entry.pw_uid):
            groups = [g.gr_gid for g in grp.getgrall() if user in g.gr_mem and g.gr_gid != entry.pw_gid]
            if tasks is not None:
                groups = [g for g in tasks if g != entry.pw_gid]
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
    if CONTAINER:
        spare_pids.discard(proc.pid)
        end_job(proc.pid)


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
    spare_pids.discard(proc.pid)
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
        if CONTAINER:
            # A container's shells are its own: none starts once it ends, and each is waited for
            # by this runner, not reaped as an orphan.
            with spawn_lock:
                proc = None if ending else start_shell(plan)
                if proc is not None:
                    begin_job(proc.pid)
                    spare_pids.add(proc.pid)
        else:
            proc = start_shell(plan)
    except Exception:  # the next script starts its own shell and reports why
        proc = None
    with spares_cond:
        spares_starting[user] -= 1
        if proc is not None:
            spares.setdefault(user, []).append((proc, plan, time.monotonic()))
        spares_cond.notify_all()


BASH_SCRIPT = b"#!/bin/bash\n"


def handle(req_id, user, confinement, timeout, script, variables):
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        answer(req_id, 1, False, b"", ("getpwnam(%s): no matching entries in passwd\n" % user).encode())
        return
    # A script that asks for bash gets a bash started ahead, not a second start from a POSIX shell.
    bash = script.startswith(BASH_SCRIPT)
    plan = shell_plan(user, entry, variables, confinement, ["/bin/bash", "-s"] if bash else None)
    key = (user, confinement, bash)  # a spare is started for one confinement and one shell
    if isinstance(plan, str):
        answer(req_id, 1, False, b"", plan.encode())
        return
    proc = None
    if CONTAINER:
        if not variables and not ending:
            proc = take_spare(key, plan)
        with spawn_lock:
            if ending:
                if proc is not None:
                    end_shell(proc)
                answer(req_id, 125, False, b"", STOPPED)
                return
            if proc is None:
                try:
                    proc = start_shell(plan)
                except Exception as e:  # the shell did not start
                    answer(req_id, 127, False, b"", (str(e) + "\n").encode())
                    return
                begin_job(proc.pid)
        try:
            outs, errs, timed_out = pump(proc, script, timeout)
        finally:
            end_job(proc.pid)
        code = 124 if timed_out else (128 - proc.returncode if proc.returncode < 0 else proc.returncode)
        answer(req_id, code, timed_out, b"".join(outs), b"".join(errs))
        if not variables:
            make_spare(key, plan)
            make_spare(key, plan)
        return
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


# ---- the container of one task ("--container") -------------------------------------------------

STOPPED = b"the task was stopped\n"
spawn_lock = threading.Lock()  # a start and the end's switch never interleave
ending = False                 # set under spawn_lock: nothing starts any more
released = False               # the task let go: exit once nothing of it runs
jobs_cond = threading.Condition()
jobs = set()                   # the processes this runner started and waits for itself
spare_pids = set()             # shells started ahead, waiting for a script: not the task's work


def begin_job(pid):
    with jobs_cond:
        jobs.add(pid)


def end_job(pid):
    with jobs_cond:
        jobs.discard(pid)
        jobs_cond.notify_all()


def process_table():
    """{pid: (state, parent)} of every process this runner can see."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                data = f.read()
        except OSError:
            continue
        fields = data[data.rfind(b")") + 2:].split()
        if len(fields) >= 2:
            table[int(name)] = (fields[0], int(fields[1]))
    return table


def below(table, root):
    """The processes descended from `root`, zombies included."""
    children = {}
    for pid, (_, parent) in table.items():
        children.setdefault(parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), ()):
            found.append(child)
            todo.append(child)
    return found


def live_below(table, root):
    return [pid for pid in below(table, root) if table[pid][0] != b"Z"]


def reap_orphans():
    """Reaps the zombies among this runner's children that no job of its own waits for: the orphans
    of the task's commands, which the kernel hands to their subreaper."""
    me = os.getpid()
    # Held so that a job that ends at once is known as a job before its zombie is looked at.
    with spawn_lock:
        for pid, (state, parent) in process_table().items():
            if parent != me or state != b"Z":
                continue
            with jobs_cond:
                if pid in jobs:
                    continue
            try:
                os.waitpid(pid, os.WNOHANG)
            except OSError:
                pass


def kill_one(pid, tree):
    """SIGKILL to `pid` while it is still one of `tree`: the number may have gone to a stranger
    since the table was read, so the process is pinned by a pidfd and its parent looked at again."""
    try:
        fd = os.pidfd_open(pid)
    except AttributeError:
        fd = None
    except OSError:
        return False
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            data = f.read()
        fields = data[data.rfind(b")") + 2:].split()
        if fields[0] == b"Z" or int(fields[1]) not in tree:
            return False
        if fd is None:
            os.kill(pid, signal.SIGKILL)
        else:
            signal.pidfd_send_signal(fd, signal.SIGKILL)
        return True
    except (OSError, IndexError, ValueError):
        return False
    finally:
        if fd is not None:
            os.close(fd)


def kill_tree(limit):
    """Kills every process below this runner, round after round (a process may fork while the
    round before killed its parent; its child then becomes this runner's), until none is left or
    `limit` seconds have passed. Answers (killed, left); shells started ahead are not counted."""
    me = os.getpid()
    killed = set()
    waiting = set(spare_pids)
    deadline = time.monotonic() + limit
    while True:
        table = process_table()
        live = live_below(table, me)
        if not live or time.monotonic() >= deadline:
            break
        tree = set(below(table, me)) | {me}
        for pid in live:
            if kill_one(pid, tree):
                killed.add(pid)
        reap_orphans()
        time.sleep(0.005)
    reap_orphans()
    return len(killed - waiting), len(live_below(process_table(), me))


def end_container():
    """Nothing starts any more, everything below is killed, and the jobs this runner waits for
    give their answers (briefly) before the count goes out."""
    global ending
    with spawn_lock:
        ending = True
    killed, left = kill_tree(END_LIMIT)
    drop_spares()
    with jobs_cond:
        jobs_cond.wait_for(lambda: not jobs, timeout=2)
    return killed, left


def drop_spares():
    """Ends the shells that wait for a script."""
    with spares_cond:
        idle = [spare[0] for waiting in spares.values() for spare in waiting]
        for waiting in spares.values():
            waiting.clear()
    for proc in idle:
        end_shell(proc)


def leave_container():
    for path in (os.path.join(CONTAINERS, CONTAINER), os.path.join(CONTAINERS, CONTAINER + ".pid")):
        try:
            os.unlink(path)
        except OSError:
            pass
    try:
        out.flush()
    except OSError:
        pass
    os._exit(0)


def keep_container():
    """Reaps orphans, and ends the runner once its task let go and nothing of it runs."""
    me = os.getpid()
    while True:
        time.sleep(0.5)
        reap_orphans()
        if not released:
            continue
        drop_spares()
        with spawn_lock:
            if ending:
                continue  # a stop is ending the container: it answers first, then leaves
            with jobs_cond:
                idle = not jobs
            if idle and not live_below(process_table(), me):
                leave_container()


def attach_plan(request):
    user = request.get("user")
    confinement = request.get("confinement") or "command"
    argv = request.get("argv")
    env = request.get("env")
    cwd = request.get("cwd") or "/"
    if not isinstance(user, str) or confinement not in CONFINEMENTS or not isinstance(cwd, str):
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
        argv = ["setsid", "--ctty"] + argv
    plan = shell_plan(user, entry, {}, confinement, argv=argv, env=env)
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
        with spawn_lock:
            if ending:
                os.write(fds[2], STOPPED)
                conn.sendall(b"EXIT 125\n")
                return
            try:
                proc = subprocess.Popen(argv, stdin=fds[0], stdout=fds[1], stderr=fds[2], cwd=cwd, env=env,
                                        start_new_session=own_session, close_fds=True, **kwargs)
            except Exception as e:  # the program did not start
                os.write(fds[2], (str(e) + "\n").encode())
                conn.sendall(b"EXIT 127\n")
                return
            begin_job(proc.pid)
        for fd in fds:
            os.close(fd)
        fds = []
        conn.sendall(b"PID %d\n" % proc.pid)
        sel = selectors.DefaultSelector()
        pidfd = end_signal(proc)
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
            kill_group(proc)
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
            end_job(proc.pid)
        conn.close()


def serve_attach(listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            continue
        threading.Thread(target=attach_one, args=(conn,), daemon=True).start()


# What the desktop session reads when it starts or launches something (its autostart entries, the
# panel's and Xfconf's files, the sound server's and the file manager's settings, GTK's modules, the
# saved session, the file associations): a task sees them read-only, so nothing it leaves there
# runs later as the session's own. Folders are made when missing; a name ending in "/" is a folder.
SESSION_SETTINGS = (".config/autostart/", ".config/xfce4/", ".config/pulse/", ".config/Thunar/", ".config/gtk-3.0/",
                    ".config/mimeapps.list", ".config/xfce-mimeapps.list", ".local/share/applications/mimeapps.list",
                    ".cache/sessions/")
# Their parents are mounted on themselves: a mount point cannot be renamed or removed, so a task
# cannot move a protected folder aside and put a writable one in its place.
SESSION_PARENTS = (".config/", ".local/", ".local/share/", ".local/share/applications/", ".cache/")
SESSION_HOME = "/home/velk"
SESSION_DIR = "velk-session/"  # below /run; the desktop's set-up makes it the session's (see kSessionDir)
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 0x1, 0x2, 0x4, 0x8
MS_REMOUNT, MS_NOATIME, MS_NODIRATIME, MS_BIND, MS_REC, MS_SLAVE, MS_RELATIME = (
    0x20, 0x400, 0x800, 0x1000, 0x4000, 0x80000, 0x200000)
CAP_SYS_ADMIN = 21


def open_in_home(home_fd, relative, make):
    """An O_PATH descriptor of `relative` below the home, walked name by name without following a
    symbolic link (a task may have put one there); a missing part is made, owned like its folder,
    when `make`. Raises OSError."""
    names = [n for n in relative.split("/") if n]
    fd = os.dup(home_fd)
    try:
        for i, name in enumerate(names):
            folder = i < len(names) - 1 or relative.endswith("/")
            try:
                nxt = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
            except FileNotFoundError:
                if not make:
                    raise
                owner = os.fstat(fd)
                if folder:
                    os.mkdir(name, 0o755, dir_fd=fd)
                else:
                    os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644,
                                     dir_fd=fd))
                os.chown(name, owner.st_uid, owner.st_gid, dir_fd=fd, follow_symlinks=False)
                nxt = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
            if stat.S_ISLNK(os.fstat(nxt).st_mode) or (folder and not stat.S_ISDIR(os.fstat(nxt).st_mode)):
                os.close(nxt)
                raise OSError("%s is not a plain folder or file" % relative)
            os.close(fd)
            fd = nxt
        return fd
    except BaseException:
        os.close(fd)
        raise


def mount_on_itself(libc, home_fd, relative, read_only):
    fd = open_in_home(home_fd, relative, True)
    try:
        where = b"/proc/self/fd/%d" % fd
        if libc.mount(where, where, None, MS_BIND, None) != 0:
            raise OSError(ctypes.get_errno(), "bind %s" % relative)
    finally:
        os.close(fd)
    if not read_only:
        return
    # The mount just made, found again by name; the flags the mount below keeps are kept.
    fd = open_in_home(home_fd, relative, False)
    try:
        where = b"/proc/self/fd/%d" % fd
        flags = os.statvfs(where).f_flag
        keep = 0
        for has, flag in ((os.ST_NOSUID, MS_NOSUID), (os.ST_NODEV, MS_NODEV), (os.ST_NOEXEC, MS_NOEXEC),
                          (os.ST_NOATIME, MS_NOATIME), (os.ST_NODIRATIME, MS_NODIRATIME),
                          (os.ST_RELATIME, MS_RELATIME)):
            if flags & has:
                keep |= flag
        if libc.mount(None, where, None, MS_BIND | MS_REMOUNT | MS_RDONLY | keep, None) != 0:
            raise OSError(ctypes.get_errno(), "read-only %s" % relative)
        if not os.statvfs(where).f_flag & os.ST_RDONLY:
            raise OSError("%s stayed writable" % relative)
    finally:
        os.close(fd)


def protect_session_settings(libc):
    """The container's own mount namespace, where the session's settings are read-only; then no
    process of the container (root's included) may mount or unmount any more. False when that
    cannot be had: the task's commands then do not run."""
    if not os.path.isdir(SESSION_HOME):
        return True  # no desktop user here: nothing of a session to keep
    home_fd = None
    try:
        if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
            raise OSError(ctypes.get_errno(), "unshare")
        # Mounts made here stay here; those made outside later still come in.
        if libc.mount(None, b"/", None, MS_REC | MS_SLAVE, None) != 0:
            raise OSError(ctypes.get_errno(), "slave")
        # Opened in the new namespace: a mount there takes only its own places.
        home_fd = os.open(SESSION_HOME, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        for relative in SESSION_PARENTS:
            mount_on_itself(libc, home_fd, relative, False)
        for relative in SESSION_SETTINGS:
            mount_on_itself(libc, home_fd, relative, True)
        # The desktop session's own folder (its logs, sockets and tokens) too: no task leaves a link
        # or a file there for the session to write through or read.
        run_fd = os.open("/run", os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            mount_on_itself(libc, run_fd, SESSION_DIR, True)
        finally:
            os.close(run_fd)
        if libc.prctl(24, CAP_SYS_ADMIN, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "capability")
        return True
    except OSError as e:
        sys.stderr.write("the session's settings cannot be kept from the task: %s\n" % e)
        return False
    finally:
        if home_fd is not None:
            os.close(home_fd)


def open_container():
    """Subreaper of all it starts, root's socket for the programs the host starts in it, and the
    file that names its process for the root service."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
        return False
    if not NO_CONFINE and os.geteuid() == 0 and not protect_session_settings(libc):
        return False
    libc.prctl(15, b"velk-container", 0, 0, 0)  # PR_SET_NAME
    os.makedirs(CONTAINERS, mode=0o700, exist_ok=True)
    os.chmod(CONTAINERS, 0o700)
    path = os.path.join(CONTAINERS, CONTAINER)
    try:
        os.unlink(path)
    except OSError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    os.chmod(path, 0o600)
    listener.listen(64)
    with open(path + ".pid", "w") as f:
        f.write("%d\n" % os.getpid())
    threading.Thread(target=serve_attach, args=(listener,), daemon=True).start()
    threading.Thread(target=keep_container, daemon=True).start()

    def end_and_leave(signum, frame):
        # Told to go (not by the program, which ends a container with END): nothing it holds stays.
        end_container()
        leave_container()
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, end_and_leave)
    return True


def attach_main(args):
    """"--attach <id> <user> <confinement> -- <argv>": the program runs in the container with this
    process's standard input, output and error; this process ends with its exit code."""
    if len(args) < 5 or args[3] != "--" or not CONTAINER_ID.match(args[0]):
        sys.stderr.write("usage: runner --attach <id> <user> <confinement> -- <program> [args]\n")
        return 2
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        conn.connect(os.path.join(CONTAINERS, args[0]))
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


def main():
    # Threads hand the interpreter to each other at every wait; a thread woken by a pipe should not
    # wait the default 5 ms for one that is busy starting a shell.
    sys.setswitchinterval(0.0005)
    if len(sys.argv) > 1 and sys.argv[1] == "--attach":
        sys.exit(attach_main(sys.argv[2:]))
    if AS_USER and not make_undumpable():
        return  # no greeting: the scripts of this user then switch user one by one
    if CONTAINER is not None and (not CONTAINER_ID.match(CONTAINER) or not open_container()):
        return  # no greeting: the task's commands do not run uncontained
    with write_lock:
        out.write(b"VELK-RUNNER 1\n")
        out.flush()
    inp = sys.stdin.buffer
    global released
    while True:
        line = inp.readline()
        if not line:
            if CONTAINER:
                # Nobody can end this container any more: it ends what it holds itself.
                end_container()
                leave_container()
            return
        parts = line.split()
        if CONTAINER and len(parts) == 2 and parts[0] == b"END":
            killed, left = end_container()
            try:
                answer(int(parts[1]), 0, False, b"ended %d left %d\n" % (killed, left), b"")
            except ValueError:
                pass
            leave_container()
        if CONTAINER and parts == [b"FREE"]:
            released = True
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
        if confinement not in CONFINEMENTS:
            answer(req_id, 2, False, b"", b"unknown confinement\n")
            continue
        dispatch(req_id, user, confinement, timeout, script, block, variables)


if __name__ == "__main__":
    main()
