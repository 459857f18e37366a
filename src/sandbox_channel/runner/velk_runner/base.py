# What every part of the runner shares: the process's own mode (its command line), the path and
# language every shell gets, the one lock for the answers on standard output, and the few calls
# into the C library that several parts make.
import ctypes
import os
import re
import signal
import stat
import sys
import threading


PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:/usr/local/games"
# The search path of what root starts for the runner's own steps: folders only root can write.
ROOT_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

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
GREETING_LIMIT = 20.0  # seconds for a user's runner to greet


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

def system_program(path):
    """`path` where the system has that program, else None: root's programs are named by absolute
    path, never looked up on a search path a task may have put a program of its own on."""
    return path if os.path.isfile(path) and os.access(path, os.X_OK) else None


SETPRIV = system_program("/usr/bin/setpriv")
UNSHARE = "/usr/bin/unshare"
SETSID = "/usr/bin/setsid"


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
SESSION_HOME = "/home/velk"
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 0x1, 0x2, 0x4, 0x8
MS_REMOUNT, MS_NOATIME, MS_NODIRATIME, MS_BIND, MS_REC, MS_SLAVE, MS_RELATIME = (
    0x20, 0x400, 0x800, 0x1000, 0x4000, 0x80000, 0x200000)
CAP_SYS_ADMIN = 21
SYS_OPEN_TREE, SYS_MOVE_MOUNT, SYS_MOUNT_SETATTR = 428, 429, 442
OPEN_TREE_CLONE, AT_EMPTY_PATH = 1, 0x1000
MOVE_MOUNT_F_EMPTY_PATH, MOVE_MOUNT_T_EMPTY_PATH = 0x4, 0x40
MOUNT_ATTR_RDONLY, MS_PRIVATE, MS_SHARED, MNT_DETACH = 0x1, 0x40000, 0x100000, 0x2
CLONE_NEWNS, CLONE_NEWUSER = 0x00020000, 0x10000000


def sys_libc():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    return libc


def fail(what):
    e = ctypes.get_errno()
    raise OSError(e, "%s: %s" % (what, os.strerror(e)))


class Refused(OSError):
    """A place below a folder a task can write that root does not act on: a link, or not the kind
    of entry the step expects there."""


def make_owned(dir_fd, name, folder, data=b""):
    """Makes `name` (a folder, else a file holding `data`) in the folder `dir_fd` (reached without
    following a link), owned like that folder. The owner is set on what was made itself, opened
    without following a link, never by name: a task may put a link or its own entry there at any
    moment. Raises FileExistsError where something is there, Refused where what was made was
    replaced before it could be opened."""
    owner = os.fstat(dir_fd)
    if folder:
        os.mkdir(name, 0o755, dir_fd=dir_fd)
        try:
            fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
        except OSError as e:
            raise Refused("%s was replaced while it was made: %s" % (name, e.strerror))
        made = os.fstat(fd)
        if made.st_uid != os.geteuid() or not stat.S_ISDIR(made.st_mode):
            os.close(fd)
            raise Refused("%s was replaced while it was made" % name)
    else:
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644, dir_fd=dir_fd)
    try:
        if data:
            os.write(fd, data)
        os.fchown(fd, owner.st_uid, owner.st_gid)
    finally:
        os.close(fd)
