#!/usr/bin/python3 -I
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

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:/usr/local/games"

write_lock = threading.Lock()
out = sys.stdout.buffer
AS_USER = len(sys.argv) > 2 and sys.argv[1] == "--as-user"
CONTAINER_ID = re.compile(r"^[a-z0-9-]{1,64}$")
CONTAINER = sys.argv[2] if len(sys.argv) > 2 and sys.argv[1] == "--container" else None
# Local mode: the machine itself is the sandbox and has no confine program.
NO_CONFINE = CONTAINER is not None and "--no-confine" in sys.argv[3:]
# The projects' git settings in the container: read-only, kept by the guard (which must be in
# place), or writable for the one line the user allowed; neither where the host keeps none.
GIT_READ_ONLY = CONTAINER is not None and "--git-read-only" in sys.argv[3:]
GIT_WRITABLE = CONTAINER is not None and "--git-writable" in sys.argv[3:]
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
    if GIT_WRITABLE:
        # The line the user allowed reads no ssh configuration a task could have written: the
        # programs it names would run where the projects' settings are writable.
        env["GIT_SSH_COMMAND"] = "ssh -F /dev/null"
    return env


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
    """Binds `relative` onto itself with every mount below it (the guard's read-only binds of the
    git settings there): a bind without them would cover those binds with a writable view."""
    fd = open_in_home(home_fd, relative, True)
    try:
        where = b"/proc/self/fd/%d" % fd
        if libc.mount(where, where, None, MS_BIND | MS_REC, None) != 0:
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


# ---- the projects' git settings ------------------------------------------------------------------
#
# Every code project's git metadata through which git runs or loads a program or changes what it
# shows is read-only in the sandbox's own mount namespace, and with it in every task container
# (each a slave of that namespace, so a bind made there later reaches every container at once)
# and in the desktop session: the project folder and its ".git" bound onto themselves (neither
# can be renamed, removed or replaced), read-only binds of the configuration, the hooks and info
# folders, "commondir", the submodules' and worktrees' settings and hooks, the ".git" files of
# their work trees, included files, a hooks path, and the files of the home the settings and
# hooks name as programs. Objects, refs, the index and the logs stay writable. "--guard" makes the
# binds that are missing (of the projects named, else of all) and starts "--guard-daemon", which
# makes them again at once where a writer outside the sandbox's tasks replaced a bound file (git
# writes its settings by renaming a new file over the old, which drops the binds on the old one in
# every other namespace) and for every project, submodule or worktree that appears. Nothing here
# ever changes a file's content. "--git-writable" runs one script or program of the program's own
# (the window's git calls, the user's terminal) in a namespace of its own without those binds.

CODE_FOLDER = "code"  # below SESSION_HOME: one project per folder
GUARD_DIR = "/run/velk-git"
GUARD_PID = GUARD_DIR + "/daemon.pid"
GUARD_KNOWN = GUARD_DIR + "/projects"  # the projects guarded so far, one a line
GUARD_WATCHING = GUARD_DIR + "/watching"  # the daemon's word: "complete" where it watches every folder
OWN_FOLDER = "/run/velk-own"  # in "--git-writable": a folder of the call's own that no task sees
UNGUARDED = b"VELK-UNGUARDED\n"  # a container runner's answer where the guard is not in place
MAX_BINDS = 6000  # per project: a task that makes folders without end does not fill the mount table
SYS_OPEN_TREE, SYS_MOVE_MOUNT, SYS_MOUNT_SETATTR = 428, 429, 442
OPEN_TREE_CLONE, AT_EMPTY_PATH = 1, 0x1000
MOVE_MOUNT_F_EMPTY_PATH, MOVE_MOUNT_T_EMPTY_PATH = 0x4, 0x40
MOUNT_ATTR_RDONLY, MS_PRIVATE, MS_SHARED, MNT_DETACH = 0x1, 0x40000, 0x100000, 0x2
CLONE_NEWNS, CLONE_NEWUSER = 0x00020000, 0x10000000
# Keys whose values name files git reads or runs; the words of any other value that lead to a
# file of the tree count too (an alias, a driver's command).
GIT_INCLUDE = re.compile(rb"^(include|includeif\..*)\.path$")


class MountAttr(ctypes.Structure):
    _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64), ("propagation", ctypes.c_uint64),
                ("userns_fd", ctypes.c_uint64)]


def sys_libc():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    return libc


def fail(what):
    e = ctypes.get_errno()
    raise OSError(e, "%s: %s" % (what, os.strerror(e)))


def bind_here(libc, fd, read_only):
    """Binds the file or folder `fd` (an O_PATH descriptor) onto itself, read-only or not, as a
    mount of its own peer group: a mount later made below it reaches the containers' copies of it,
    and nothing else. Made read-only before it is attached, so every copy is read-only too."""
    tree = libc.syscall(SYS_OPEN_TREE, fd, b"", OPEN_TREE_CLONE | os.O_CLOEXEC | AT_EMPTY_PATH)
    if tree < 0:
        fail("open_tree")
    try:
        for propagation in (MS_PRIVATE, MS_SHARED):
            attr = MountAttr(MOUNT_ATTR_RDONLY if read_only else 0, 0, propagation, 0)
            if libc.syscall(SYS_MOUNT_SETATTR, int(tree), b"", AT_EMPTY_PATH, ctypes.byref(attr), ctypes.sizeof(attr)) < 0:
                fail("mount_setattr")
        if libc.syscall(SYS_MOVE_MOUNT, int(tree), b"", fd, b"", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) < 0:
            fail("move_mount")
    finally:
        os.close(tree)


def unescape_mount_path(field):
    return re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), field)


def mount_table():
    """{mount point: (mount id, propagation fields, read-only)} of this namespace."""
    table = {}
    with open("/proc/self/mountinfo", "rb") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 7:
                continue
            optional = []
            for word in fields[6:]:
                if word == b"-":
                    break
                optional.append(word)
            read_only = b"ro" in fields[5].split(b",")
            # The topmost mount at a place stands (a later line is a mount over an earlier one).
            table[unescape_mount_path(fields[4])] = (int(fields[0]), optional, read_only)
    return table


def lookup(home_fd, relative):
    """(O_PATH descriptor, stat) of `relative` below the home, walked without following a link;
    None where a part is missing, a link or (but the last) not a folder. The caller closes it."""
    names = [n for n in relative.split("/") if n]
    fd = os.dup(home_fd)
    try:
        for i, name in enumerate(names):
            try:
                nxt = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
            except OSError:
                os.close(fd)
                return None
            os.close(fd)
            fd = nxt
            st = os.fstat(fd)
            if stat.S_ISLNK(st.st_mode) or (i < len(names) - 1 and not stat.S_ISDIR(st.st_mode)):
                os.close(fd)
                return None
        return fd, os.fstat(fd)
    except BaseException:
        os.close(fd)
        raise


def read_small(home_fd, relative, limit=65536):
    """The first `limit` bytes of a plain file below the home (walked without links, opened without
    waiting on a pipe), or None."""
    found = lookup(home_fd, relative)
    if found is None:
        return None
    fd, st = found
    try:
        if not stat.S_ISREG(st.st_mode):
            return None
        real = os.open("/proc/self/fd/%d" % fd, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            return os.read(real, limit)
        finally:
            os.close(real)
    except OSError:
        return None
    finally:
        os.close(fd)


def config_entries(data):
    """(key, value) of a git configuration text: keys lower-cased but for a subsection, values
    unquoted. What it cannot read it skips; the include keys are read by git itself too."""
    out = []
    section = b""
    pending = b""
    for raw in data.split(b"\n"):
        line = pending + raw.rstrip(b"\r")
        if line.endswith(b"\\") and not line.endswith(b"\\\\"):
            pending = line[:-1]
            continue
        pending = b""
        s = line.strip()
        if not s or s[:1] in (b"#", b";"):
            continue
        if s.startswith(b"["):
            end = s.find(b"]")
            if end < 0:
                continue
            head = s[1:end].strip()
            quote = head.find(b'"')
            if quote >= 0:
                sub = head[quote + 1:].rstrip(b'"').replace(b'\\"', b'"').replace(b"\\\\", b"\\")
                section = head[:quote].strip().lower() + b"." + sub
            else:
                section = head.lower()
            s = s[end + 1:].strip()
            if not s or s[:1] in (b"#", b";"):
                continue
        name, eq, value = s.partition(b"=")
        name = name.strip().lower()
        value = value.strip()
        if not eq:
            value = b"true"
        text, quoted = b"", False
        i = 0
        while i < len(value):
            c = value[i:i + 1]
            if c == b'"':
                quoted = not quoted
            elif c == b"\\" and i + 1 < len(value):
                i += 1
                text += {b"n": b"\n", b"t": b"\t", b"b": b"\b"}.get(value[i:i + 1], value[i:i + 1])
            elif c in (b"#", b";") and not quoted:
                break
            else:
                text += c
            i += 1
        out.append((section + b"." + name, text.strip() if not quoted else text))
    return out


def include_values(home_fd, relative):
    """The include paths and hooks path of a configuration as git itself reads them (only when
    the text names one: most configurations need no git)."""
    data = read_small(home_fd, relative, 1 << 20)
    if data is None or (b"include" not in data.lower() and b"hookspath" not in data.lower()):
        return []
    try:
        r = subprocess.run(["/usr/bin/git", "config", "--no-includes", "--file", "-", "--null", "--get-regexp",
                            r"^(include|includeif\..*)\.path$|^core\.hookspath$"],
                           input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=20, cwd="/",
                           env={"PATH": PATH, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null",
                                "HOME": "/nonexistent", "LC_ALL": "C"}).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    found = []
    for item in r.split(b"\0")[:64]:
        key, _, value = item.partition(b"\n")
        if value:
            found.append((key.lower(), value))
    return found


class GitBinds:
    """The binds of one project (paths relative to the home), parents first."""

    def __init__(self, home_fd, project, complete=False):
        self.home_fd = home_fd
        self.project = project  # "code/<name>"
        # Whether names git would read but that are missing are made (see settings_of).
        self.complete = complete
        self.binds = []         # (relative, read-only)
        self.seen = set()
        self.configs = []       # configuration files read for what they name
        self.hook_folders = []
        self.watch = {}         # folder → the names there whose change matters
        self.kinds = {}

    def home_path(self, path):
        """`path` (absolute inside the sandbox) relative to the home, tidied; None outside it."""
        path = os.path.normpath(path)
        if not path.startswith(SESSION_HOME + "/"):
            return None
        return path[len(SESSION_HOME) + 1:]

    def kind(self, relative):
        if relative in self.kinds:
            return self.kinds[relative]
        found = lookup(self.home_fd, relative)
        k = None
        if found is not None:
            fd, st = found
            os.close(fd)
            k = "d" if stat.S_ISDIR(st.st_mode) else "f" if stat.S_ISREG(st.st_mode) else None
        self.kinds[relative] = k
        return k

    def want(self, folder, name):
        """A change of `name` in `folder` (a new folder there, for "*") may need a bind."""
        self.watch.setdefault(folder, set()).add(name)

    def add(self, relative, read_only):
        if relative in self.seen or len(self.binds) >= MAX_BINDS:
            return
        self.seen.add(relative)
        self.binds.append((relative, read_only))
        if "/" in relative:
            self.want(os.path.dirname(relative), os.path.basename(relative))

    def pin_path_to(self, relative, top):
        """Every folder from `top` down to the one holding `relative`, each bound onto itself: none
        can be renamed away and made again around a new file."""
        parts = relative.split("/")
        base = [p for p in top.split("/") if p]
        if parts[:len(base)] != base:
            base = []
        for i in range(max(len(base), 1), len(parts)):
            folder = "/".join(parts[:i])
            if self.kind(folder) != "d":
                return False
            self.add(folder, False)
        return True

    def keep_file(self, relative, top=None):
        """A file of the home the settings name, read-only, with the folders on its way pinned."""
        if relative is None or self.kind(relative) != "f":
            return
        if self.pin_path_to(relative, top or self.project):
            self.add(relative, True)

    def keep_program(self, relative, top=None):
        """A file the settings or hooks name as a program: read-only where it lies outside every
        project's tree, left alone inside one (it is the project's own code, committed and shown in
        every diff; binding it would break the checkout of a branch that changes it)."""
        if relative is not None and not in_a_tree(relative):
            self.keep_file(relative, top)

    def keep_folder(self, relative, top=None):
        if relative is None or self.kind(relative) != "d":
            return
        if self.pin_path_to(relative, top or self.project):
            self.add(relative, True)

    def settings_of(self, gitdir, own):
        """The settings of one repository folder (`gitdir`, relative to the home); `own`: a
        repository of its own (the project's, a submodule's), not a worktree's, which shares its
        repository's."""
        if self.complete:
            self.complete_settings(gitdir, own)
        for name in ("config", "config.worktree", "commondir", "gitdir"):
            if self.kind(gitdir + "/" + name) == "f":
                self.add(gitdir + "/" + name, True)
        for name in ("config", "config.worktree"):
            if self.kind(gitdir + "/" + name) == "f":
                self.configs.append(gitdir + "/" + name)
        for name in ("hooks", "info"):
            path = gitdir + "/" + name
            if self.kind(path) == "d":
                self.add(path, True)
                if name == "hooks":
                    self.hook_folders.append(path)
        for name in ("config", "config.worktree", "commondir", "gitdir", "hooks", "info", "modules", "worktrees"):
            self.want(gitdir, name)

    def complete_settings(self, gitdir, own):
        """A bind holds only a name that is there: what git would read where it is missing, and a
        task could therefore make, is made first, each so that git reads it as it reads nothing
        there (an empty hooks and info folder, an empty "config.worktree", a "commondir" that names
        the repository's own folder). The guard's own runs do this, never its daemon, which may look
        while the user removes the repository."""
        folder = SESSION_HOME + "/" + gitdir
        try:
            owner = os.stat(folder, follow_symlinks=False)
        except OSError:
            return
        made = []
        if own:
            made += [("hooks", None), ("info", None), ("commondir", b".\n")]
        made.append(("config.worktree", b""))
        for name, data in made:
            path = folder + "/" + name
            if os.path.lexists(path):
                continue
            try:
                if data is None:
                    os.mkdir(path, 0o755)
                else:
                    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
                    try:
                        os.write(fd, data)
                    finally:
                        os.close(fd)
                os.chown(path, owner.st_uid, owner.st_gid, follow_symlinks=False)
                self.kinds.pop(gitdir + "/" + name, None)
            except OSError:
                pass

    def modules_of(self, gitdir, depth=0):
        """The submodules' repositories below `gitdir`/modules, their work trees' ".git" files."""
        top = gitdir + "/modules"
        if self.kind(top) != "d" or depth > 6:
            return
        self.add(top, False)
        self.want(top, "*")
        todo = [(top, 0)]
        while todo and len(self.binds) < MAX_BINDS:
            folder, level = todo.pop(0)
            try:
                names = sorted(os.listdir(SESSION_HOME + "/" + folder))
            except OSError:
                continue
            for name in names:
                path = folder + "/" + name
                if self.kind(path) != "d":
                    continue
                if self.kind(path + "/HEAD") == "f" and self.kind(path + "/config") == "f":
                    self.pin_path_to(path + "/x", top)
                    self.settings_of(path, True)
                    self.work_tree_of(path)
                    self.modules_of(path, depth + 1)
                elif any(self.kind(path + "/" + n) is not None for n in ("HEAD", "config", "objects", "refs", "hooks")):
                    # A repository still being made (a submodule's clone): taken up once it is whole.
                    self.want(path, "HEAD")
                    self.want(path, "config")
                elif level < 4:
                    self.add(path, False)
                    self.want(path, "*")
                    todo.append((path, level + 1))

    def work_tree_of(self, gitdir):
        """The ".git" file of a submodule's work tree (named by "core.worktree")."""
        data = read_small(self.home_fd, gitdir + "/config")
        if data is None:
            return
        for key, value in config_entries(data):
            if key == b"core.worktree":
                tree = self.home_path(os.path.join(SESSION_HOME + "/" + gitdir, os.fsdecode(value)))
                if tree is not None:
                    self.keep_file(tree + "/.git")
                    self.want(tree, ".git")

    def worktrees_of(self, gitdir):
        top = gitdir + "/worktrees"
        if self.kind(top) != "d":
            return
        self.add(top, False)
        self.want(top, "*")
        try:
            names = sorted(os.listdir(SESSION_HOME + "/" + top))
        except OSError:
            return
        for name in names:
            path = top + "/" + name
            if self.kind(path) != "d":
                continue
            self.add(path, False)
            self.settings_of(path, False)
            data = read_small(self.home_fd, path + "/gitdir", 8192)
            if data:
                dotgit = self.home_path(os.fsdecode(data.split(b"\n")[0].strip()))
                if dotgit is not None:
                    self.keep_file(dotgit, CODE_FOLDER)
                    self.want(os.path.dirname(dotgit), ".git")

    def named_files(self):
        """Included files, the hooks path, and the files of the home that the settings' values and
        the hooks name (a hook that is a link into the tree, a driver's command, a hook manager's
        script)."""
        tree = SESSION_HOME + "/" + self.project
        done = set()
        while self.configs:
            conf = self.configs.pop(0)
            if conf in done or len(done) > 64:
                continue
            done.add(conf)
            folder = os.path.dirname(SESSION_HOME + "/" + conf)
            data = read_small(self.home_fd, conf, 1 << 20) or b""
            for key, value in include_values(self.home_fd, conf) or []:
                text = os.fsdecode(value)
                if text.startswith("~/"):
                    text = SESSION_HOME + text[1:]
                if key == b"core.hookspath":
                    hooks = self.home_path(os.path.join(tree, text))
                    if hooks is not None and not in_a_tree(hooks):
                        self.keep_folder(hooks, CODE_FOLDER)
                    if hooks is not None and self.kind(hooks) == "d":
                        self.hook_folders.append(hooks)
                elif GIT_INCLUDE.match(key):
                    included = self.home_path(os.path.join(folder, text))
                    if included is not None:
                        self.keep_file(included, "")
                        self.want(os.path.dirname(included), os.path.basename(included))
                        self.configs.append(included)
            for key, value in config_entries(data):
                if key.startswith(b"remote.") or key.startswith(b"branch.") or key.startswith(b"user."):
                    continue
                self.files_named(value, tree)
        for hooks in self.hook_folders:
            try:
                names = sorted(os.listdir(SESSION_HOME + "/" + hooks))[:256]
            except OSError:
                continue
            for name in names:
                if name.endswith(".sample"):
                    continue
                path = SESSION_HOME + "/" + hooks + "/" + name
                if os.path.islink(path):
                    self.keep_program(self.home_path(os.path.realpath(path)), "")
                else:
                    self.files_named(read_small(self.home_fd, hooks + "/" + name) or b"", tree)

    def files_named(self, text, tree):
        for word in re.findall(rb"[A-Za-z0-9_./~+@%-]*/[A-Za-z0-9_./~+@%-]+", text)[:64]:
            path = os.fsdecode(word)
            if path.startswith("~/"):
                path = SESSION_HOME + path[1:]
            found = self.home_path(os.path.realpath(os.path.join(tree, path)))
            if found is not None and not found.startswith(self.project + "/.git/"):
                self.keep_program(found, "")

    def collect_home(self):
        """The sandbox user's own git configuration, which every git of the sandbox reads (the
        program's own git calls too): read-only, made empty first where there is none, as git
        itself would find nothing there."""
        owner = os.stat(SESSION_HOME)
        for path, folder in ((".gitconfig", False), (".config", True), (".config/git", True)):
            full = SESSION_HOME + "/" + path
            if self.complete and not os.path.lexists(full):
                try:
                    if folder:
                        os.mkdir(full, 0o755)
                    else:
                        os.close(os.open(full, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644))
                    os.chown(full, owner.st_uid, owner.st_gid, follow_symlinks=False)
                except OSError:
                    pass
        self.keep_file(".gitconfig", "")
        self.keep_folder(".config/git", "")
        self.want("", ".gitconfig")
        self.want("", ".config")
        self.want(".config", "git")
        for conf in (".gitconfig", ".config/git/config"):
            if self.kind(conf) == "f":
                self.configs.append(conf)
        self.named_files()
        return self.binds

    def collect(self):
        project = self.project
        if self.kind(project) != "d":
            return self.binds
        self.add(CODE_FOLDER, False)
        self.add(project, False)
        self.want(project, ".git")
        dotgit = project + "/.git"
        kind = self.kind(dotgit)
        gitdir = None
        if kind == "d":
            self.add(dotgit, False)
            gitdir = dotgit
        elif kind == "f":
            self.add(dotgit, True)
            data = read_small(self.home_fd, dotgit, 8192) or b""
            line = data.split(b"\n")[0].strip()
            if line.startswith(b"gitdir:"):
                gitdir = self.home_path(os.path.join(SESSION_HOME + "/" + project, os.fsdecode(line[7:].strip())))
                if gitdir is not None and self.kind(gitdir) != "d":
                    gitdir = None
                if gitdir is not None:
                    self.pin_path_to(gitdir + "/x", CODE_FOLDER)
        if gitdir is None:
            return self.binds
        self.settings_of(gitdir, kind == "d")
        common = gitdir
        data = read_small(self.home_fd, gitdir + "/commondir", 8192)
        if data:
            found = self.home_path(os.path.join(SESSION_HOME + "/" + gitdir, os.fsdecode(data.split(b"\n")[0].strip())))
            if found is not None and self.kind(found) == "d":
                common = found
                self.pin_path_to(common + "/x", CODE_FOLDER)
                self.settings_of(common, False)
        self.modules_of(common)
        self.worktrees_of(common)
        self.named_files()
        return self.binds


def in_a_tree(relative):
    """Whether `relative` (below the home) is a file of a project's own tree: below "code/<name>/"
    and outside every ".git" there."""
    parts = relative.split("/")
    return len(parts) > 2 and parts[0] == CODE_FOLDER and ".git" not in parts[2:]


def projects_in(home_fd):
    try:
        names = sorted(os.listdir(SESSION_HOME + "/" + CODE_FOLDER))
    except OSError:
        return []
    return [CODE_FOLDER + "/" + n for n in names if not n.startswith(".")]


def guard_projects(libc, home_fd, projects, complete=False, failures=None):
    """Makes the binds of `projects` that are missing (with `complete`, what git would read where
    it is missing first). Answers {folder: (project, names)}: where a change may need a bind
    again. A bind that cannot be made goes to `failures`."""
    watch = {}
    table = mount_table()
    for project in [""] + list(projects):
        binds = GitBinds(home_fd, project, complete)
        made = 0
        for relative, read_only in (binds.collect() if project else binds.collect_home()):
            there = table.get(os.fsencode(SESSION_HOME + "/" + relative))
            # A mount that stands where a read-only one is wanted, but writable (a folder bound on
            # itself while a repository was being made there), gets the read-only one over it.
            if there is not None and (there[2] or not read_only):
                continue
            found = lookup(home_fd, relative)
            if found is None:
                continue
            fd, _ = found
            try:
                bind_here(libc, fd, read_only)
                made += 1
            except OSError as e:
                if failures is not None:
                    failures.append("%s: %s" % (relative, e))
            finally:
                os.close(fd)
        if made:
            table = mount_table()
        for folder, names in binds.watch.items():
            _, before = watch.get(folder, (project, set()))
            watch[folder] = (project, before | names)
    return watch


def home_mount(table):
    """The mount point that holds the home."""
    home = SESSION_HOME.encode()
    best = None
    for point in table:
        if point == home or point == b"/" or home.startswith(point + b"/"):
            if best is None or len(point) > len(best):
                best = point
    return best


def guarded():
    """Whether the guard is in place: the home's mount shared (a bind made later reaches the
    containers), its daemon running."""
    if not os.path.isdir(SESSION_HOME + "/" + CODE_FOLDER):
        return True  # no projects here
    table = mount_table()
    point = home_mount(table)
    return point is not None and any(f.startswith(b"shared:") for f in table[point][1]) and daemon_running()


def daemon_running():
    try:
        with open(GUARD_PID, "r") as f:
            pid = int(f.read().strip())
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"--guard-daemon" in f.read()
    except (OSError, ValueError):
        return False


def project_name(hex_name):
    """"code/<name>" of a project given as hex of its path (absolute or below the home); None when
    it is not one."""
    try:
        name = os.fsdecode(bytes.fromhex(hex_name))
    except ValueError:
        return None
    if name.startswith(SESSION_HOME + "/"):
        name = name[len(SESSION_HOME) + 1:]
    name = name.rstrip("/")
    parts = name.split("/")
    if len(parts) != 2 or parts[0] != CODE_FOLDER or parts[1] in ("", ".", ".."):
        return None
    return name


def known_projects():
    try:
        with open(GUARD_KNOWN, "r", encoding="utf-8", errors="surrogateescape") as f:
            return sorted({l.strip() for l in f if l.strip()})
    except OSError:
        return []


def remember_projects(projects):
    """Adds to the projects the daemon keeps: those the guard made binds for (a project a task
    made itself is kept once the user's turn or the window takes it up, never while the task that
    makes it may still be writing its settings)."""
    known = set(known_projects())
    if set(projects) <= known:
        return
    with open(GUARD_KNOWN + ".tmp", "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write("".join(p + "\n" for p in sorted(known | set(projects))))
    os.rename(GUARD_KNOWN + ".tmp", GUARD_KNOWN)


def guard_lock():
    import fcntl
    lock = open(GUARD_DIR + "/lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def kept_by_daemon(named):
    """Whether the daemon keeps every project of `named` already, watching all their folders, and
    their binds stand: a turn's look needs nothing more (the daemon makes what changes)."""
    if not named or not daemon_running() or not set(named) <= set(known_projects()):
        return False
    try:
        with open(GUARD_WATCHING, "r") as f:
            if f.read().strip() != "complete":
                return False
    except OSError:
        return False
    table = mount_table()
    point = home_mount(table)
    if point is None or not any(f.startswith(b"shared:") for f in table[point][1]):
        return False
    for project in named:
        folder = SESSION_HOME + "/" + project
        if os.fsencode(folder) not in table:
            return False
        config = table.get(os.fsencode(folder + "/.git/config"))
        if os.path.isdir(folder + "/.git") and (config is None or not config[2]):
            return False
    return True


def guard_main(args):
    """"--guard [--check] [hex project ...]": the home's mount shared, the binds of the projects
    named (else of all) that are missing, the daemon running. "GUARDED" once they are in place.
    With "--check" (a turn's start) nothing more is done where the daemon keeps them already."""
    if os.geteuid() != 0:
        sys.stderr.write("the guard runs as root\n")
        return 2
    check = bool(args) and args[0] == "--check"
    if check:
        args = args[1:]
    named = [project_name(a) for a in args]
    if None in named:
        sys.stderr.write("not a project folder\n")
        return 2
    if check and kept_by_daemon(named):
        sys.stdout.write("GUARDED\n")
        return 0
    libc = sys_libc()
    os.makedirs(GUARD_DIR, mode=0o700, exist_ok=True)
    code = SESSION_HOME + "/" + CODE_FOLDER
    if os.path.isdir(SESSION_HOME) and not os.path.lexists(code):
        owner = os.stat(SESSION_HOME)
        os.mkdir(code, 0o755)
        os.chown(code, owner.st_uid, owner.st_gid, follow_symlinks=False)
    with guard_lock():
        home_fd = os.open(SESSION_HOME, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            table = mount_table()
            point = home_mount(table)
            if point is None:
                sys.stderr.write("no mount holds the home\n")
                return 1
            first = not any(f.startswith(b"shared:") for f in table[point][1])
            if first and libc.mount(None, point, None, MS_SHARED, None) != 0:
                fail("shared")
            # The first look of this sandbox takes up every project there is, whatever was named.
            projects = sorted(set(named) | set(projects_in(home_fd))) if first or not named else named
            failures = []
            guard_projects(libc, home_fd, projects, True, failures)
            remember_projects(projects)
            if failures:
                sys.stderr.write("not kept read-only: %s\n" % "; ".join(failures[:8]))
                return 1
        finally:
            os.close(home_fd)
    if not daemon_running():
        start_daemon()
    if not daemon_running():
        sys.stderr.write("the guard's daemon does not run\n")
        return 1
    sys.stdout.write("GUARDED\n")
    return 0


def start_daemon():
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            if os.fork() != 0:
                os._exit(0)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            os.execv(sys.executable, [sys.executable, "-I", os.path.abspath(sys.argv[0]), "--guard-daemon"])
        finally:
            os._exit(1)
    os.waitpid(pid, 0)
    deadline = time.monotonic() + GREETING_LIMIT
    while time.monotonic() < deadline and not daemon_running():  # it writes its number once it watches
        time.sleep(0.01)


IN_ATTRIB, IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x4, 0x40, 0x80, 0x100, 0x200
IN_DELETE_SELF, IN_MOVE_SELF, IN_Q_OVERFLOW, IN_IGNORED, IN_ISDIR, IN_ONLYDIR = (
    0x400, 0x800, 0x4000, 0x8000, 0x40000000, 0x01000000)


def daemon_main():
    """"--guard-daemon": watches the folders of every project's binds and makes what is missing
    again as soon as something that matters there was replaced, removed or made."""
    libc = sys_libc()
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        return 1
    make_undumpable()
    libc.prctl(15, b"velk-git-guard", 0, 0, 0)
    home_fd = os.open(SESSION_HOME, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    mask = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR
    watches = {}  # folder → watch
    folders = {}  # watch → folder
    wanted = {}   # folder → (project, names)

    def follow(want):
        complete = True
        wanted.clear()
        wanted.update(want)
        for folder in list(watches):
            if folder not in want:
                libc.inotify_rm_watch(fd, watches[folder])
                folders.pop(watches.pop(folder), None)
        for folder in want:
            if folder in watches:
                continue
            found = lookup(home_fd, folder)
            if found is None:
                continue
            pfd, st = found
            try:
                if stat.S_ISDIR(st.st_mode):
                    # The folder reached without a link: the watch is on that very folder.
                    w = libc.inotify_add_watch(fd, b"/proc/self/fd/%d" % pfd, mask)
                    if w >= 0:
                        watches[folder] = w
                        folders[w] = folder
                    else:
                        complete = False  # the kernel's limit of watches: every turn looks itself
            finally:
                os.close(pfd)
        with open(GUARD_WATCHING + ".tmp", "w") as f:
            f.write("complete\n" if complete else "partial\n")
        os.rename(GUARD_WATCHING + ".tmp", GUARD_WATCHING)

    def guard(projects, whole):
        with guard_lock():
            found = guard_projects(libc, home_fd, projects)
        if not whole:
            # The other projects' folders stay watched as they were.
            for folder, entry in wanted.items():
                if entry[0] and entry[0] not in projects and folder not in found:
                    found[folder] = entry
        return found

    # The guard's own folder: the list of projects grows there.
    own = libc.inotify_add_watch(fd, GUARD_DIR.encode(), IN_MOVED_TO | IN_CREATE)
    known = known_projects()
    follow(guard(known, True))
    with open(GUARD_PID + ".tmp", "w") as f:
        f.write("%d\n" % os.getpid())
    os.rename(GUARD_PID + ".tmp", GUARD_PID)
    while True:
        try:
            data = os.read(fd, 65536)
        except InterruptedError:
            continue
        if not data:
            return 1
        # A burst (a checkout, a submodule added) is taken whole before the look.
        while select.select([fd], [], [], 0.002)[0]:
            data += os.read(fd, 65536)
        projects, everything = set(), False
        at = 0
        while at + 16 <= len(data):
            wd, ev, _, size = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + size].split(b"\0")[0].decode("utf-8", "surrogateescape")
            at += 16 + size
            if wd == own and wd >= 0:
                if name == os.path.basename(GUARD_KNOWN):
                    now = known_projects()
                    projects |= set(now) - set(known)
                    known = now
                continue
            if ev & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF):
                everything = True
                continue
            folder = folders.get(wd)
            if folder is None:
                continue
            project, names = wanted.get(folder, ("", set()))
            if name in names or ("*" in names and ev & IN_ISDIR):
                if project:
                    projects.add(project)
                else:
                    everything = True
        if everything:
            follow(guard(known, True))
        elif projects:
            follow(guard(sorted(projects), False))


def enter_own_user_namespace(libc):
    """A user namespace of this process's own, below the current one, with the same ids: no
    process in it holds a capability over the namespaces it came from (it cannot mount in its
    mount namespace, nor look into another process's root through /proc), and no process outside
    it but root's can look into it. The ids are mapped by a helper left in the old namespace."""
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_w)
            os.read(ready_r, 1)
            parent = os.getppid()
            for name in ("uid_map", "gid_map"):
                with open("/proc/self/" + name, "r") as f:
                    lines = [l.split() for l in f if len(l.split()) == 3]
                with open("/proc/%d/%s" % (parent, name), "w") as f:
                    f.write("".join("%s %s %s\n" % (l[0], l[0], l[2]) for l in lines))
            os._exit(0)
        except BaseException:
            os._exit(1)
    os.close(ready_r)
    try:
        if libc.unshare(CLONE_NEWUSER) != 0:
            fail("unshare user")
    finally:
        os.write(ready_w, b"x")
        os.close(ready_w)
        _, status = os.waitpid(pid, 0)
    if status != 0 or os.geteuid() != 0:
        raise OSError("the ids of the task's user namespace were not mapped")


def own_mount_namespace(libc, git_writable):
    """A mount namespace of this process's own: a slave of the sandbox's, so the projects' binds
    made there later come in too; or, with `git_writable`, one that hears nothing from it and has
    none of the mounts below the home, so the projects' git settings are writable in it."""
    if libc.unshare(CLONE_NEWNS) != 0:
        fail("unshare")
    if libc.mount(None, b"/", None, MS_REC | (MS_PRIVATE if git_writable else MS_SLAVE), None) != 0:
        fail("propagation")
    if not git_writable:
        return
    prefix = SESSION_HOME.encode() + b"/"
    for point in sorted((p for p in mount_table() if p.startswith(prefix)), key=len, reverse=True):
        if libc.umount2(point, MNT_DETACH) != 0 and ctypes.get_errno() not in (errno.EINVAL, errno.ENOENT):
            fail("umount")


def writable_main(args):
    """"--git-writable [--user U] [-- argv]": one program of the program's own with the projects'
    git settings writable: `argv` as `U` (velk), else the script of VELK_GIT_SCRIPT (base64) with
    /bin/sh -s, the variables named in VELK_GIT_VARS in its environment."""
    user, argv = "velk", []
    while args:
        a = args.pop(0)
        if a == "--user" and args:
            user = args.pop(0)
        elif a == "--":
            argv = args
            break
        else:
            sys.stderr.write("usage: runner --git-writable [--user U] [-- argv]\n")
            return 2
    if os.geteuid() != 0:
        sys.stderr.write("runs as root\n")
        return 2
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        sys.stderr.write("getpwnam(%s): no matching entries in passwd\n" % user)
        return 1
    env = user_env(user, entry)
    for name in os.environ.get("VELK_GIT_VARS", "").split(","):
        if name and name in os.environ:
            env.setdefault(name, os.environ[name])
    libc = sys_libc()
    try:
        own_mount_namespace(libc, True)
        # A folder for the call's temporary files that no task can look into or write: the program
        # writes a configuration there before it takes it over in place.
        os.makedirs(OWN_FOLDER, mode=0o755, exist_ok=True)
        options = ("mode=0700,size=16m,uid=%d,gid=%d" % (entry.pw_uid, entry.pw_gid)).encode()
        if libc.mount(b"velk-own", OWN_FOLDER.encode(), b"tmpfs", MS_NOSUID | MS_NODEV, options) != 0:
            fail("own folder")
        env["VELK_PRIVATE"] = OWN_FOLDER
        # Nothing a task can write takes part: the ssh configuration of the home names programs
        # (a proxy command), which would run here, where the settings are writable. (Its git
        # configuration is read-only for tasks, as the projects' is.)
        env.setdefault("GIT_SSH_COMMAND", "ssh -F /dev/null")
        enter_own_user_namespace(libc)
    except OSError as e:
        sys.stderr.write("the git settings cannot be made writable: %s\n" % e)
        return 1
    if not argv:
        import base64
        script = base64.b64decode(os.environ.get("VELK_GIT_SCRIPT", ""))
        memfd = os.memfd_create("velk-git-script", 0)
        os.write(memfd, script)
        os.lseek(memfd, 0, os.SEEK_SET)
        os.dup2(memfd, 0)
        os.close(memfd)
        argv = ["/bin/bash", "-s"] if script.startswith(BASH_SCRIPT) else ["/bin/sh", "-s"]
    plan = shell_plan(user, entry, {}, "command", argv=argv, env=env)
    if isinstance(plan, str):
        sys.stderr.write(plan)
        return 1
    argv, env, kwargs = plan
    if kwargs:
        sys.stderr.write("the user cannot be switched to here\n")
        return 1
    os.chdir("/")
    os.execve(argv[0] if argv[0].startswith("/") else shutil.which(argv[0], path=PATH), argv, env)


def contain(libc):
    """The container's own namespaces: a mount namespace where the session's settings are
    read-only and the projects' git settings are as the sandbox keeps them (read-only; with
    "--git-writable" writable, for the one line the user allowed), then a user namespace of its
    own, so that no process of the container (root's included) holds a capability over that mount
    namespace: none can mount, unmount or remount anything in it. True once in place, UNGUARDED
    where the guard that keeps the git settings is missing, False where it cannot be had: the
    task's commands then do not run."""
    home_fd = None
    try:
        if GIT_READ_ONLY and not guarded():
            return UNGUARDED
        own_mount_namespace(libc, GIT_WRITABLE)
        if os.path.isdir(SESSION_HOME):
            # Opened in the new namespace: a mount there takes only its own places.
            home_fd = os.open(SESSION_HOME, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
            for relative in SESSION_PARENTS:
                mount_on_itself(libc, home_fd, relative, False)
            for relative in SESSION_SETTINGS:
                mount_on_itself(libc, home_fd, relative, True)
            # The desktop session's own folder (its logs, sockets and tokens) too: no task leaves a
            # link or a file there for the session to write through or read.
            run_fd = os.open("/run", os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
            try:
                mount_on_itself(libc, run_fd, SESSION_DIR, True)
            finally:
                os.close(run_fd)
        enter_own_user_namespace(libc)
        if libc.prctl(24, CAP_SYS_ADMIN, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "capability")
        return True
    except OSError as e:
        sys.stderr.write("the session's and the projects' settings cannot be kept from the task: %s\n" % e)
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
    if not NO_CONFINE and os.geteuid() == 0:
        contained = contain(libc)
        if contained is UNGUARDED:
            with write_lock:
                out.write(UNGUARDED)
                out.flush()
            return False
        if not contained:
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
    if len(sys.argv) > 1 and sys.argv[1] == "--guard":
        sys.exit(guard_main(sys.argv[2:]))
    if len(sys.argv) > 1 and sys.argv[1] == "--guard-daemon":
        sys.exit(daemon_main())
    if len(sys.argv) > 1 and sys.argv[1] == "--git-writable":
        sys.exit(writable_main(sys.argv[2:]))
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
