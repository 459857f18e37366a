# What the desktop session reads when it starts or launches something, held read-only by binds in
# a task's container, each place walked from the home without following a link.
import ctypes
import os
import stat
from . import base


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
SESSION_DIR = "velk-session/"  # below /run; the desktop's set-up makes it the session's (see kSessionDir)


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
                base.make_owned(fd, name, folder)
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
        if libc.mount(where, where, None, base.MS_BIND | base.MS_REC, None) != 0:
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
        for has, flag in ((os.ST_NOSUID, base.MS_NOSUID), (os.ST_NODEV, base.MS_NODEV), (os.ST_NOEXEC, base.MS_NOEXEC),
                          (os.ST_NOATIME, base.MS_NOATIME), (os.ST_NODIRATIME, base.MS_NODIRATIME),
                          (os.ST_RELATIME, base.MS_RELATIME)):
            if flags & has:
                keep |= flag
        if libc.mount(None, where, None, base.MS_BIND | base.MS_REMOUNT | base.MS_RDONLY | keep, None) != 0:
            raise OSError(ctypes.get_errno(), "read-only %s" % relative)
        if not os.statvfs(where).f_flag & os.ST_RDONLY:
            raise OSError("%s stayed writable" % relative)
    finally:
        os.close(fd)
