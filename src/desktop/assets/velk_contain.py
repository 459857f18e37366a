# What VELK's root services in the sandbox (velk-root, zorv-root, velk-bus) share: who sent a
# request, the task container it came from, and running a command inside that container. Root
# work for a task runs only there, so the task's cancel and the emergency stop end it with the
# rest; a request from outside every task, or from a task that has ended, runs nowhere.
import json
import os
import re
import select
import socket
import stat
import time

CONTAINERS = "/run/velk-containers"  # VELK's runners of task containers: <id> socket, <id>.pid
VELK_UID = 31337
RUNNER_NAME = "velk-container"       # the name a container's runner gives itself
MAX_REQUEST = 65536
REQUEST_NAME = re.compile(r"[0-9A-Za-z-]{1,64}")


def pin(pid):
    """A descriptor that keeps `pid` from passing to another process unnoticed, or None when it has
    ended already."""
    try:
        return os.pidfd_open(pid)
    except OSError:
        return None


def ended(fd):
    """Whether the process behind a pidfd has ended (its descriptor turns readable)."""
    try:
        ready, _, _ = select.select([fd], [], [], 0)
    except (OSError, ValueError):
        return True
    return bool(ready)


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            data = f.read()
        return int(data[data.rfind(b")") + 2:].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def name_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def command_of(pid):
    """The process's user ids and command line, or None when it cannot be read."""
    try:
        with open("/proc/%d/status" % pid) as f:
            uids = [line.split()[1:] for line in f if line.startswith("Uid:")]
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            words = [w.decode("utf-8", "replace") for w in f.read().split(b"\0")]
    except (OSError, IndexError):
        return None
    if not uids:
        return None
    if words and words[-1] == "":
        words.pop()
    return [int(u) for u in uids[0]], words


def sender_pid(rid):
    """The process a request's id names ("<time>-<pid>"), or 0."""
    try:
        pid = int(rid.rsplit("-", 1)[1])
    except (IndexError, ValueError):
        return 0
    return pid if pid > 1 else 0


class Box:
    """A task container as root sees it: its id and its runner, pinned. It counts as ended once the
    runner has ended or taken its socket away (it does so when it ends its processes)."""

    def __init__(self, cid, runner_fd):
        self.id = cid
        self.fd = runner_fd

    def alive(self):
        return not ended(self.fd) and os.path.exists(os.path.join(CONTAINERS, self.id))

    def close(self):
        try:
            os.close(self.fd)
        except OSError:
            pass

    def start(self, argv, env, cwd, fds, user="root", confinement="command", tty=False):
        """Has the container start the command as `user` with `fds` as its standard input, output
        and error. Answers the socket that later brings "EXIT <code>" (closing it ends the
        command's process group) and the command's process id. Raises OSError when the container takes nothing (it has ended or
        is ending)."""
        if not self.alive():
            raise OSError("the task was stopped")
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            conn.connect(os.path.join(CONTAINERS, self.id))
            request = json.dumps({"user": user, "confinement": confinement, "argv": argv, "env": env, "cwd": cwd,
                                  "tty": tty}).encode() + b"\n"
            socket.send_fds(conn, [request], fds)
            line = b""
            # Byte by byte: what follows the line ("EXIT") is wait()'s to read.
            while not line.endswith(b"\n") and len(line) < 64:
                byte = conn.recv(1)
                if not byte:
                    break
                line += byte
            if not line.startswith(b"PID "):
                raise OSError("the task was stopped")
            return conn, int(line[4:])
        except (OSError, ValueError):
            conn.close()
            raise OSError("the task was stopped")


def wait(conn, limit):
    """The exit code the container reports for a started command, 125 when it reports none, or None
    when `limit` passed (the command is then ended with its group as the socket closes)."""
    conn.settimeout(limit)
    try:
        line = conn.makefile("rb").readline()
        return int(line[5:]) if line.startswith(b"EXIT ") else 125
    except socket.timeout:
        return None
    except (OSError, ValueError):
        return 125
    finally:
        conn.close()


def container_of(pid):
    """The task container that `pid` runs in (the runner of a task's container is one of its
    ancestors: every orphan of a task is that runner's child), or None for a process outside every
    task. The runner is pinned and checked by name before it counts."""
    runners = {}
    try:
        names = os.listdir(CONTAINERS)
    except OSError:
        return None
    for name in names:
        if not name.endswith(".pid"):
            continue
        try:
            with open(os.path.join(CONTAINERS, name)) as f:
                runners[int(f.read().strip())] = name[:-4]
        except (OSError, ValueError):
            pass
    for _ in range(4096):
        if pid <= 1:
            return None
        if pid in runners:
            fd = pin(pid)
            if fd is None:
                return None
            if name_of(pid) != RUNNER_NAME:
                os.close(fd)
                return None
            box = Box(runners[pid], fd)
            if not box.alive():
                box.close()
                return None
            return box
        pid = parent_of(pid)
    return None


def bind(pid, words_ok):
    """Binds a request to its sender when it arrives: the sender is pinned, `words_ok(uids, words)`
    must accept its command line, and its container is looked up while it still runs. Answers
    (box, None), or (None, reason) when the request runs nowhere."""
    fd = pin(pid) if pid > 1 else None
    if fd is None:
        return None, "the request did not come from the process it names"
    try:
        seen = command_of(pid)
        if seen is None or not words_ok(*seen):
            return None, "the request did not come from the process it names"
        box = container_of(pid)
        if ended(fd):
            # The walk may have read the ancestors of a process that took over the number.
            if box is not None:
                box.close()
            return None, "the request's sender ended before its task was known"
        if box is None:
            return None, ("VELK runs root work only inside a task's container, and this request comes from "
                          "outside every task")
        return box, None
    finally:
        os.close(fd)


def read_request(path):
    """The NUL-separated items of a request file, which is removed: a regular file (not a link) of
    root or the sandbox user of at most 64 KiB. Raises ValueError or OSError with the reason."""
    st = os.lstat(path)
    if not stat.S_ISREG(st.st_mode):
        raise ValueError("not a regular file")
    if st.st_uid not in (0, VELK_UID):
        raise ValueError("foreign owner")
    if st.st_size > MAX_REQUEST:
        raise ValueError("too large")
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        data = os.read(fd, MAX_REQUEST + 1)
    finally:
        os.close(fd)
    os.unlink(path)
    if len(data) > MAX_REQUEST:
        raise ValueError("too large")
    return [p.decode("utf-8", "replace") for p in data.split(b"\0") if p]


# ---- the services' request folders --------------------------------------------------------------

def waiting(req):
    """The names of the complete requests in a request folder, in name order."""
    try:
        names = sorted(os.listdir(req))
    except OSError:
        return []
    return [n for n in names if not n.startswith(".") and REQUEST_NAME.fullmatch(n)]


def take(req, name):
    """(items, None) of request <name> of a request folder (see read_request), or (None, reason)
    once what cannot be a request is removed."""
    path = os.path.join(req, name)
    try:
        return read_request(path), None
    except (OSError, ValueError) as e:
        try:
            if os.path.lexists(path):
                os.unlink(path)
        except OSError:
            pass
        return None, str(e)


def forget_old(done, age=3600):
    """Deletes the answers older than `age` seconds."""
    now = time.time()
    try:
        names = os.listdir(done)
    except OSError:
        return
    for name in names:
        path = os.path.join(done, name)
        try:
            if now - os.lstat(path).st_mtime > age:
                os.unlink(path)
        except OSError:
            pass


def write_answer(done, rid, code, text=None):
    """done/<id>: the exit code on the first line (and a text after it), moved into place whole."""
    tmp = os.path.join(done, "." + rid)
    with open(tmp, "w") as f:
        f.write("%d\n" % code if text is None else "%d\n%s\n" % (code, text))
    os.rename(tmp, os.path.join(done, rid))


def log_to(path, text):
    try:
        with open(path, "a") as f:
            f.write(time.strftime("%F %T") + " " + text + "\n")
    except OSError:
        pass


def read_owned(path, limit, owners):
    """The text of a regular file (not a link) of one of `owners`, at most `limit` bytes, or None."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid not in owners or st.st_size > limit:
            return None
        return os.read(fd, limit + 1)[:limit].decode("utf-8", "replace")
    except OSError:
        return None
    finally:
        os.close(fd)
