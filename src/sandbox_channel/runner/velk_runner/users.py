# The scripts of each user: the kept runner of another user, the shells started ahead (spares),
# and a script's run in a process group of its own with its time limit.
import grp
import os
import pwd
import selectors
import subprocess
import sys
import threading
import time
from . import base, jobs, wire


TASK_GROUP = "velk-task"  # every command of a task's container carries it (see task_groups)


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
    if not base.CONTAINER or entry.pw_uid == 0:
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


def pump(proc, script, timeout):
    """Feeds the script, collects both outputs and waits for the shell with one selector: the
    shell's end is seen through its pidfd, so nothing polls. After the end, output still arriving
    is taken for at most 0.25 s (a background job may hold the pipes open)."""
    outs, errs = [], []
    timed_out = False
    sel = selectors.DefaultSelector()
    pidfd = base.end_signal(proc)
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
            base.kill_group(proc)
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
            base.kill_group(proc)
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


class UserRunner:
    """The runner of one user, for that user's scripts. Isolated ("-I"): nothing of the user's home
    (a start-up file among the user's Python packages) runs inside it."""

    def __init__(self, entry, confinement):
        self.lock = threading.Lock()  # guards pending, alive and the runner's input
        self.pending = set()
        self.alive = False
        argv = [base.SETPRIV, "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid, "--init-groups", "--",
                base.CONFINE, confinement, "--",
                sys.executable, "-I", "-u", os.path.abspath(sys.argv[0]), "--as-user", confinement]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     cwd="/", env={"PATH": base.ROOT_PATH, "LANG": base.LANG}, close_fds=True)
        # Every request waits while this one starts: a runner that does not greet in time is ended,
        # and the user's scripts then start one by one.
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            greeted = bool(sel.select(base.GREETING_LIMIT)) and self.proc.stdout.readline().startswith(b"VELK-RUNNER ")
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
                self.proc.stdin.write(wire.request_head(req_id, user, timeout, script, block) + script + block)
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
            if out_len < 0 or err_len < 0 or out_len + err_len > base.MAX_ANSWER:
                break
            data = source.read(out_len + err_len)
            if len(data) < out_len + err_len:
                break
            with self.lock:
                ours = req_id in self.pending
                self.pending.discard(req_id)
            if ours:
                wire.answer(req_id, code, parts[3] == b"1", data[:out_len], data[out_len:])
        with self.lock:
            self.alive = False
            left = sorted(self.pending)
            self.pending.clear()
        self.stop()
        for req_id in left:
            wire.answer(req_id, 125, False, b"", b"the user's runner ended\n")


user_runners = {}
user_runners_lock = threading.Lock()


def user_runner(entry, confinement):
    """The kept runner of this user and confinement, started when missing; None where one cannot
    run."""
    if base.AS_USER or base.CONTAINER or entry.pw_uid == os.geteuid() or not base.SETPRIV or not uid_mapped(entry.pw_uid):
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


def user_env(user, entry):
    env = {
        "HOME": entry.pw_dir,
        "USER": user,
        "LOGNAME": user,
        "SHELL": entry.pw_shell or "/bin/sh",
        "PATH": base.PATH,
        "LANG": base.LANG,
        "TERM": "xterm-256color",
        "PWD": "/",
    }
    if base.GIT_WRITABLE:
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
    if entry.pw_uid != 0 and os.geteuid() == 0 and not base.NO_CONFINE:
        argv = [base.CONFINE, confinement, "--"] + argv
    if entry.pw_uid != os.geteuid():
        if base.AS_USER:
            return "a user's runner runs only that user's scripts\n"
        tasks = task_groups(user, entry)
        if uid_mapped(entry.pw_uid) and base.SETPRIV:
            # setpriv switches user, group and supplementary groups and then becomes the shell: the
            # start stays a cheap vfork, where switching in the child would need a full fork.
            groups = "--init-groups" if tasks is None else "--groups=" + ",".join(str(g) for g in tasks)
            argv = [base.SETPRIV, "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid, groups, "--"] + argv
        elif uid_mapped(entry.pw_uid):
            groups = [g.gr_gid for g in grp.getgrall() if user in g.gr_mem and g.gr_gid != entry.pw_gid]
            if tasks is not None:
                groups = [g for g in tasks if g != entry.pw_gid]
            kwargs = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": groups}
        else:
            argv = [base.UNSHARE, "--user", "--map-user=%d" % entry.pw_uid, "--map-group=%d" % entry.pw_gid,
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
    base.kill_group(proc)
    proc.wait()
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        try:
            stream.close()
        except OSError:
            pass
    if base.CONTAINER:
        jobs.spare_pids.discard(proc.pid)
        jobs.end_job(proc.pid)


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
    jobs.spare_pids.discard(proc.pid)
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
        if base.CONTAINER:
            # A container's shells are its own: none starts once it ends, and each is waited for
            # by this runner, not reaped as an orphan.
            with jobs.spawn_lock:
                proc = None if jobs.ending else start_shell(plan)
                if proc is not None:
                    jobs.begin_job(proc.pid)
                    jobs.spare_pids.add(proc.pid)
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
        wire.answer(req_id, 1, False, b"", ("getpwnam(%s): no matching entries in passwd\n" % user).encode())
        return
    # A script that asks for bash gets a bash started ahead, not a second start from a POSIX shell.
    bash = script.startswith(BASH_SCRIPT)
    plan = shell_plan(user, entry, variables, confinement, ["/bin/bash", "-s"] if bash else None)
    key = (user, confinement, bash)  # a spare is started for one confinement and one shell
    if isinstance(plan, str):
        wire.answer(req_id, 1, False, b"", plan.encode())
        return
    proc = None
    if base.CONTAINER:
        if not variables and not jobs.ending:
            proc = take_spare(key, plan)
        with jobs.spawn_lock:
            if jobs.ending:
                if proc is not None:
                    end_shell(proc)
                wire.answer(req_id, 125, False, b"", jobs.STOPPED)
                return
            if proc is None:
                try:
                    proc = start_shell(plan)
                except Exception as e:  # the shell did not start
                    wire.answer(req_id, 127, False, b"", (str(e) + "\n").encode())
                    return
                jobs.begin_job(proc.pid)
        try:
            outs, errs, timed_out = pump(proc, script, timeout)
        finally:
            jobs.end_job(proc.pid)
        code = 124 if timed_out else (128 - proc.returncode if proc.returncode < 0 else proc.returncode)
        wire.answer(req_id, code, timed_out, b"".join(outs), b"".join(errs))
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
            wire.answer(req_id, 127, False, b"", (str(e) + "\n").encode())
            return
    outs, errs, timed_out = pump(proc, script, timeout)
    if timed_out:
        code = 124
    elif proc.returncode < 0:
        code = 128 - proc.returncode
    else:
        code = proc.returncode
    wire.answer(req_id, code, timed_out, b"".join(outs), b"".join(errs))
    if not variables:
        make_spare(key, plan)
        make_spare(key, plan)
