# The container of one task ("--container"): its namespaces, the jobs it waits for itself, the
# orphans it reaps as their subreaper, and its end (everything below it killed, in rounds).
import ctypes
import os
import signal
import socket
import sys
import threading
import time
from . import attach, base, git_guard, jobs, session, users


END_LIMIT = 5.0  # seconds for the rounds of a container's end


# ---- the container of one task ("--container") -------------------------------------------------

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
    with jobs.spawn_lock:
        for pid, (state, parent) in process_table().items():
            if parent != me or state != b"Z":
                continue
            with jobs.jobs_cond:
                if pid in jobs.jobs:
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
    waiting = set(jobs.spare_pids)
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
    with jobs.spawn_lock:
        jobs.ending = True
    killed, left = kill_tree(END_LIMIT)
    drop_spares()
    with jobs.jobs_cond:
        jobs.jobs_cond.wait_for(lambda: not jobs.jobs, timeout=2)
    return killed, left


def drop_spares():
    """Ends the shells that wait for a script."""
    with users.spares_cond:
        idle = [spare[0] for waiting in users.spares.values() for spare in waiting]
        for waiting in users.spares.values():
            waiting.clear()
    for proc in idle:
        users.end_shell(proc)


def leave_container():
    for path in (os.path.join(base.CONTAINERS, base.CONTAINER), os.path.join(base.CONTAINERS, base.CONTAINER + ".pid")):
        try:
            os.unlink(path)
        except OSError:
            pass
    try:
        base.out.flush()
    except OSError:
        pass
    os._exit(0)


def keep_container():
    """Reaps orphans, and ends the runner once its task let go and nothing of it runs."""
    me = os.getpid()
    while True:
        time.sleep(0.5)
        reap_orphans()
        if not jobs.released:
            continue
        drop_spares()
        with jobs.spawn_lock:
            if jobs.ending:
                continue  # a stop is ending the container: it answers first, then leaves
            with jobs.jobs_cond:
                idle = not jobs.jobs
            if idle and not live_below(process_table(), me):
                leave_container()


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
        if base.GIT_READ_ONLY and not git_guard.guarded():
            return git_guard.UNGUARDED
        git_guard.own_mount_namespace(libc, base.GIT_WRITABLE)
        if os.path.isdir(base.SESSION_HOME):
            # Opened in the new namespace: a mount there takes only its own places.
            home_fd = os.open(base.SESSION_HOME, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
            for relative in session.SESSION_PARENTS:
                session.mount_on_itself(libc, home_fd, relative, False)
            for relative in session.SESSION_SETTINGS:
                session.mount_on_itself(libc, home_fd, relative, True)
            # The desktop session's own folder (its logs, sockets and tokens) too: no task leaves a
            # link or a file there for the session to write through or read.
            run_fd = os.open("/run", os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
            try:
                session.mount_on_itself(libc, run_fd, session.SESSION_DIR, True)
            finally:
                os.close(run_fd)
        git_guard.enter_own_user_namespace(libc)
        if libc.prctl(24, base.CAP_SYS_ADMIN, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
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
    if not base.NO_CONFINE and os.geteuid() == 0:
        contained = contain(libc)
        if contained is git_guard.UNGUARDED:
            with base.write_lock:
                base.out.write(git_guard.UNGUARDED)
                base.out.flush()
            return False
        if not contained:
            return False
    libc.prctl(15, b"velk-container", 0, 0, 0)  # PR_SET_NAME
    os.makedirs(base.CONTAINERS, mode=0o700, exist_ok=True)
    os.chmod(base.CONTAINERS, 0o700)
    path = os.path.join(base.CONTAINERS, base.CONTAINER)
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
    threading.Thread(target=attach.serve_attach, args=(listener,), daemon=True).start()
    threading.Thread(target=keep_container, daemon=True).start()

    def end_and_leave(signum, frame):
        # Told to go (not by the program, which ends a container with END): nothing it holds stays.
        end_container()
        leave_container()
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, end_and_leave)
    return True
