# What every part of the runner shares: the process's own mode (its command line), the path and
# language every shell gets, the one lock for the answers on standard output, and the few calls
# into the C library that several parts make.
import ctypes
import os
import re
import shutil
import signal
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
SETPRIV = shutil.which("setpriv", path=PATH)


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
