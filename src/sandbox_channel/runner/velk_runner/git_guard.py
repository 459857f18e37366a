# Every code project's git metadata through which git runs or loads a program or changes what it
# shows is read-only in the sandbox's own mount namespace, and with it in every task container
# (each a slave of that namespace, so a bind made there later reaches every container at once)
# and in the desktop session: the project folder and its ".git" bound onto themselves (neither
# can be renamed, removed or replaced), read-only binds of the configuration, the hooks and info
# folders, "commondir", the submodules' and worktrees' settings and hooks, the ".git" files of
# their work trees, included files, a hooks path, and the files outside every project's tree that
# the settings and hooks name as programs (see git_binds). Objects, refs, the index and the logs
# stay writable. "--guard" makes the binds that are missing (of the projects named, else of all)
# and starts "--guard-daemon", which makes them again at once where a writer outside the sandbox's
# tasks replaced a bound file (git writes its settings by renaming a new file over the old, which
# drops the binds on the old one in every other namespace) and for every project, submodule or
# worktree that appears. Nothing here ever changes a file's content. "--git-writable" runs one
# script or program of the program's own (the window's git calls, the user's terminal) in a
# namespace of its own without those binds.
import ctypes
import errno
import os
import pwd
import re
import select
import shutil
import stat
import struct
import sys
import time
from . import base, git_binds, users


GUARD_DIR = "/run/velk-git"
GUARD_PID = GUARD_DIR + "/daemon.pid"
GUARD_KNOWN = GUARD_DIR + "/projects"  # the projects guarded so far, one a line
GUARD_WATCHING = GUARD_DIR + "/watching"  # the daemon's word: "complete" where it watches every folder
OWN_FOLDER = "/run/velk-own"  # in "--git-writable": a folder of the call's own that no task sees
UNGUARDED = b"VELK-UNGUARDED\n"  # a container runner's answer where the guard is not in place


class MountAttr(ctypes.Structure):
    _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64), ("propagation", ctypes.c_uint64),
                ("userns_fd", ctypes.c_uint64)]


def bind_here(libc, fd, read_only):
    """Binds the file or folder `fd` (an O_PATH descriptor) onto itself, read-only or not, as a
    mount of its own peer group: a mount later made below it reaches the containers' copies of it,
    and nothing else. Made read-only before it is attached, so every copy is read-only too."""
    tree = libc.syscall(base.SYS_OPEN_TREE, fd, b"", base.OPEN_TREE_CLONE | os.O_CLOEXEC | base.AT_EMPTY_PATH)
    if tree < 0:
        base.fail("open_tree")
    try:
        for propagation in (base.MS_PRIVATE, base.MS_SHARED):
            attr = MountAttr(base.MOUNT_ATTR_RDONLY if read_only else 0, 0, propagation, 0)
            if libc.syscall(base.SYS_MOUNT_SETATTR, int(tree), b"", base.AT_EMPTY_PATH, ctypes.byref(attr),
                            ctypes.sizeof(attr)) < 0:
                base.fail("mount_setattr")
        if libc.syscall(base.SYS_MOVE_MOUNT, int(tree), b"", fd, b"",
                        base.MOVE_MOUNT_F_EMPTY_PATH | base.MOVE_MOUNT_T_EMPTY_PATH) < 0:
            base.fail("move_mount")
    finally:
        os.close(tree)


def unescape_mount_path(field):
    return re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), field)


def parse_mountinfo(text):
    """{mount point: (mount id, propagation fields, read-only)} of the mounts that are seen: a
    mount with another stacked on it, one below a mount that is not seen, and one covered by a
    later mount at a place above it (a bind of a folder made after a bind inside it, without that
    one) are left out, as every path below them reaches another mount."""
    mounts = {}
    for line in text.split(b"\n"):
        fields = line.split()
        if len(fields) < 7:
            continue
        optional = []
        for word in fields[6:]:
            if word == b"-":
                break
            optional.append(word)
        mounts[int(fields[0])] = (int(fields[1]), unescape_mount_path(fields[4]), optional, b"ro" in fields[5].split(b","))
    children = {}
    for mid, (parent, point, _, _) in mounts.items():
        children.setdefault(parent, []).append(mid)

    def covered(point, places):
        # Another mount of the same parent at a place above this one was made after it.
        while point not in (b"/", b""):
            point = point.rsplit(b"/", 1)[0] or b"/"
            if point in places:
                return True
        return False

    table = {}
    todo = [mid for mid, m in mounts.items() if m[0] not in mounts or m[0] == mid]
    while todo:
        mid = todo.pop()
        _, point, optional, read_only = mounts[mid]
        kids = [k for k in children.get(mid, []) if k != mid]
        on_it = [k for k in kids if mounts[k][1] == point]
        if on_it:
            todo += on_it  # another stands on this one
            continue
        table[point] = (mid, optional, read_only)
        places = {mounts[k][1] for k in kids}
        todo += [k for k in kids if not covered(mounts[k][1], places)]
    return table


def mount_table():
    """The mounts of this namespace that are seen, by mount point (see parse_mountinfo)."""
    with open("/proc/self/mountinfo", "rb") as f:
        return parse_mountinfo(f.read())


def projects_in(home_fd):
    names = git_binds.names_in(home_fd, git_binds.CODE_FOLDER)
    return [git_binds.CODE_FOLDER + "/" + n for n in names if not n.startswith(".")]


def guard_projects(libc, home_fd, projects, complete=False, failures=None, refused=None, apart=False):
    """Makes the binds of `projects` that are missing (with `complete`, what git would read where
    it is missing first; with `apart`, of projects made apart, nothing above them). Answers
    {folder: (project, names)}: where a change may need a bind again. A bind that cannot be made
    goes to `failures`; with `complete`, why a project (or, as "", the home) cannot be kept without
    following a link goes to `refused` ({project: [why]})."""
    watch = {}
    table = mount_table()
    for project in [""] + list(projects):
        binds = git_binds.GitBinds(home_fd, project, complete, project if apart else git_binds.CODE_FOLDER)
        collected = binds.collect() if project else binds.collect_home()
        if binds.refused and refused is not None:
            refused[project] = binds.refused
        made = 0
        for relative, read_only in collected:
            there = table.get(os.fsencode(base.SESSION_HOME + "/" + relative))
            # A mount that stands where a read-only one is wanted, but writable (a folder bound on
            # itself while a repository was being made there), gets the read-only one over it.
            if there is not None and (there[2] or not read_only):
                continue
            found = git_binds.lookup(home_fd, relative)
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
    home = base.SESSION_HOME.encode()
    best = None
    for point in table:
        if point == home or point == b"/" or home.startswith(point + b"/"):
            if best is None or len(point) > len(best):
                best = point
    return best


def guarded():
    """Whether the guard is in place: the home's mount shared (a bind made later reaches the
    containers), its daemon running. Without projects too: the home's own git settings are kept
    from the sandbox's first task on."""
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
    if name.startswith(base.SESSION_HOME + "/"):
        name = name[len(base.SESSION_HOME) + 1:]
    name = name.rstrip("/")
    parts = name.split("/")
    if len(parts) != 2 or parts[0] != git_binds.CODE_FOLDER or parts[1] in ("", ".", ".."):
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


HELD_MARK = ".velk-git-held"  # in the home, root's: the guard has held the home's git settings there
HOME_SETTINGS = (("", ".gitconfig"), (".config/git", "config"))


def home_held(home_fd):
    """Whether the guard held the home's git settings before: root's folder of that name stands in
    the home (no task can make one; one a task moved away counts as never held)."""
    try:
        found = os.stat(HELD_MARK, dir_fd=home_fd, follow_symlinks=False)
    except OSError:
        return False
    return stat.S_ISDIR(found.st_mode) and found.st_uid == os.geteuid()


def mark_held(home_fd):
    try:
        os.mkdir(HELD_MARK, 0o755, dir_fd=home_fd)
    except FileExistsError:
        pass


def home_folder(home_fd, folder):
    """A descriptor of the home's folder `folder` ("" for the home itself), reached through no
    link; None where it is not there or is no folder."""
    if not folder:
        return os.dup(home_fd)
    found = git_binds.lookup(home_fd, folder)
    if found is None:
        return None
    dir_fd, st = found
    if not stat.S_ISDIR(st.st_mode):
        os.close(dir_fd)
        return None
    return dir_fd


def set_aside_untrusted(libc, home_fd):
    """Before the guard first held them, a task could write the home's git settings: what is there
    then is not taken as the user's. Each that holds anything is renamed aside in its own folder
    (never following a link, never over another entry), where git reads none of it; the guard
    then makes an empty one in its place. Answers [(file, copy)] as paths of the sandbox, and
    what could not be set aside (which is then not trusted either: the guard does not hold)."""
    if home_held(home_fd):
        return [], []
    moved, failed = [], []
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for folder, name in HOME_SETTINGS:
        dir_fd = home_folder(home_fd, folder)
        if dir_fd is None:
            continue
        try:
            try:
                st = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
            except OSError:
                continue
            if not stat.S_ISREG(st.st_mode) or st.st_size == 0:
                continue  # nothing git would read, or what the guard refuses by itself
            aside = "%s.set-aside-%s" % (name, stamp)
            where = base.SESSION_HOME + "/" + (folder + "/" if folder else "")
            if libc.renameat2(dir_fd, os.fsencode(name), dir_fd, os.fsencode(aside), 1) != 0:  # RENAME_NOREPLACE
                failed.append("%s%s was there before the guard held it and cannot be set aside: %s" % (
                    where, name, os.strerror(ctypes.get_errno())))
                continue
            moved.append((where + name, where + aside))
        finally:
            os.close(dir_fd)
    return moved, failed


MOVED_MARK = "moved-by-velk"  # in the name of an entry moved aside: "<name>.moved-by-velk-<time>"
# Places the guard needs as a plain folder (or file) of the home, in the order they are looked at:
# a task's link or entry of another kind there is moved aside, and the guard makes them afresh.
HOME_PLACES = (("", git_binds.CODE_FOLDER, True), ("", ".config", True), (".config", "git", True),
               ("", ".gitconfig", False), (".config/git", "config", False))


def move_aside(libc, dir_fd, name, where):
    """Renames the entry `name` of the folder `dir_fd` (the link itself, never what it names) to
    "<name>.moved-by-velk-<time>" beside it, never over another entry. Answers the new name as a
    path of the sandbox (`where` is the folder's path, ending in "/"), None where it cannot be
    moved; prints "MOVED-ASIDE <path>\t<copy>" for the user's notice."""
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for n in range(20):
        aside = "%s.%s-%s%s" % (name, MOVED_MARK, stamp, "" if n == 0 else "-%d" % n)
        if libc.renameat2(dir_fd, os.fsencode(name), dir_fd, os.fsencode(aside), 1) == 0:  # RENAME_NOREPLACE
            sys.stdout.write("MOVED-ASIDE %s%s\t%s%s\n" % (where, name, where, aside))
            sys.stdout.flush()
            return where + aside
        if ctypes.get_errno() != errno.EEXIST:
            return None
    return None


def move_aside_home_places(libc, home_fd):
    """A link (or, for a folder, anything but a folder; for a file, anything but a plain file) at
    one of HOME_PLACES is what a task left: moved aside in its own folder, so that the guard can
    make the real one and nothing of it is lost. Answers what could not be moved."""
    failed = []
    for folder, name, is_folder in HOME_PLACES:
        dir_fd = home_folder(home_fd, folder)
        if dir_fd is None:
            continue
        try:
            try:
                st = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
            except OSError:
                continue
            if stat.S_ISDIR(st.st_mode) if is_folder else stat.S_ISREG(st.st_mode):
                continue
            where = base.SESSION_HOME + "/" + (folder + "/" if folder else "")
            if move_aside(libc, dir_fd, name, where) is None:
                failed.append("%s%s cannot be moved aside: %s" % (where, name, os.strerror(ctypes.get_errno())))
        finally:
            os.close(dir_fd)
    return failed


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
        folder = base.SESSION_HOME + "/" + project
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
    libc = base.sys_libc()
    os.makedirs(GUARD_DIR, mode=0o700, exist_ok=True)
    with guard_lock():
        home_fd = os.open(base.SESSION_HOME, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            # A task's link or other entry where the projects' folder or the home's git settings
            # belong is moved aside first (the guard never follows it, and a terminal need not end it).
            moved_failed = move_aside_home_places(libc, home_fd)
            if moved_failed:
                sys.stderr.write("not kept read-only: %s\n" % "; ".join(moved_failed))
                return 1
            # The projects' folder, made owned like the home where it is missing; one that is a link
            # (or no folder) is never followed: nothing of it is claimed kept.
            try:
                base.make_owned(home_fd, git_binds.CODE_FOLDER, True)
            except FileExistsError:
                pass
            except base.Refused as e:
                sys.stderr.write("not kept read-only: ~/%s\n" % e)
                return 1
            found = os.stat(git_binds.CODE_FOLDER, dir_fd=home_fd, follow_symlinks=False)
            if not stat.S_ISDIR(found.st_mode):
                sys.stderr.write("not kept read-only: ~/%s is %s, not followed\n" % (
                    git_binds.CODE_FOLDER, "a link" if stat.S_ISLNK(found.st_mode) else "not a folder"))
                return 1
            table = mount_table()
            point = home_mount(table)
            if point is None:
                sys.stderr.write("no mount holds the home\n")
                return 1
            first = not any(f.startswith(b"shared:") for f in table[point][1])
            if first and libc.mount(None, point, None, base.MS_SHARED, None) != 0:
                base.fail("shared")
            # The first look of this sandbox takes up every project there is, whatever was named.
            projects = sorted(set(named) | set(projects_in(home_fd))) if first or not named else named
            failures, refused = [], {}
            moved, untrusted = set_aside_untrusted(libc, home_fd)
            for file, copy in moved:
                sys.stdout.write("SET-ASIDE %s\t%s\n" % (file, copy))
            failures += untrusted
            guard_projects(libc, home_fd, projects, True, failures, refused)
            if not untrusted and "" not in refused and not any(f.startswith((".gitconfig", ".config")) for f in failures):
                mark_held(home_fd)
            # A project refused is not kept: not taken up by the daemon, and where it was asked for
            # (or the home's own settings are refused), the guard does not answer that it is kept.
            remember_projects([p for p in projects if p not in refused])
            for project in sorted(refused):
                if not project or project in named:
                    failures += ["~/" + why for why in refused[project]]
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
            os.execve(sys.executable, [sys.executable, "-I", os.path.abspath(sys.argv[0]), "--guard-daemon"],
                      {"PATH": base.ROOT_PATH, "LANG": base.LANG})
        finally:
            os._exit(1)
    os.waitpid(pid, 0)
    deadline = time.monotonic() + base.GREETING_LIMIT
    while time.monotonic() < deadline and not daemon_running():  # it writes its number once it watches
        time.sleep(0.01)


IN_ATTRIB, IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x4, 0x40, 0x80, 0x100, 0x200
CODE_WATCH = "\0code"  # the label of the code folder's watch: each event there names its project
IN_DELETE_SELF, IN_MOVE_SELF, IN_Q_OVERFLOW, IN_IGNORED, IN_ISDIR, IN_ONLYDIR = (
    0x400, 0x800, 0x4000, 0x8000, 0x40000000, 0x01000000)


def daemon_main():
    """"--guard-daemon": watches the folders of every project's binds and makes what is missing
    again as soon as something that matters there was replaced, removed or made."""
    libc = base.sys_libc()
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        return 1
    base.make_undumpable()
    libc.prctl(15, b"velk-git-guard", 0, 0, 0)
    home_fd = os.open(base.SESSION_HOME, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    mask = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR
    watches = {}  # folder → watch
    folders = {}  # watch → folder
    wanted = {}   # folder → (project, names)

    def follow(want):
        """Watches the folders of `want`; answers the projects with a folder watched only now,
        whose binds were made before the watch could see a change there."""
        complete = True
        fresh = set()
        wanted.clear()
        wanted.update(want)
        for folder in list(watches):
            if folder not in want:
                libc.inotify_rm_watch(fd, watches[folder])
                folders.pop(watches.pop(folder), None)
        for folder in want:
            if folder in watches:
                continue
            found = git_binds.lookup(home_fd, folder)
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
                        if want[folder][0] and want[folder][0] != CODE_WATCH:
                            fresh.add(want[folder][0])
                    else:
                        complete = False  # the kernel's limit of watches: every turn looks itself
            finally:
                os.close(pfd)
        with open(GUARD_WATCHING + ".tmp", "w") as f:
            f.write("complete\n" if complete else "partial\n")
        os.rename(GUARD_WATCHING + ".tmp", GUARD_WATCHING)
        return fresh

    def follow_settled(want):
        # What changed in a folder between its look and its watch (a project re-made outside, its
        # .git written while the daemon looked) is seen by one more look once the watch stands.
        fresh = follow(want)
        for _ in range(8):
            if not fresh:
                return
            fresh = follow(guard(sorted(fresh), False))

    def guard(projects, whole):
        with guard_lock():
            found = guard_projects(libc, home_fd, projects)
        if not whole:
            # The other projects' folders stay watched as they were.
            for folder, entry in wanted.items():
                if entry[0] and entry[0] not in projects and folder not in found:
                    found[folder] = entry
        # The code folder stays watched for every project kept, one that is gone (removed to be
        # made anew) too; its events name the project themselves.
        names = {p.split("/", 1)[1] for p in known_projects()}
        found[git_binds.CODE_FOLDER] = (CODE_WATCH, found.get(git_binds.CODE_FOLDER, ("", set()))[1] | names)
        return found

    # The guard's own folder: the list of projects grows there.
    own = libc.inotify_add_watch(fd, GUARD_DIR.encode(), IN_MOVED_TO | IN_CREATE)
    known = known_projects()
    follow_settled(guard(known, True))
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
        # What is queued is taken whole, without waiting for more: until the look is done, a file
        # renamed over a bound one stands unbound. What comes while it looks (the rest of a
        # checkout) is taken by the next read.
        while select.select([fd], [], [], 0)[0]:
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
            if project == CODE_WATCH:
                if name in names:
                    projects.add(git_binds.CODE_FOLDER + "/" + name)
                continue
            if name in names or ("*" in names and ev & IN_ISDIR):
                if project:
                    projects.add(project)
                else:
                    everything = True
        if everything:
            follow_settled(guard(known, True))
        elif projects:
            follow_settled(guard(sorted(projects), False))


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
        if libc.unshare(base.CLONE_NEWUSER) != 0:
            base.fail("unshare user")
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
    if libc.unshare(base.CLONE_NEWNS) != 0:
        base.fail("unshare")
    if libc.mount(None, b"/", None, base.MS_REC | (base.MS_PRIVATE if git_writable else base.MS_SLAVE), None) != 0:
        base.fail("propagation")
    if not git_writable:
        return
    prefix = base.SESSION_HOME.encode() + b"/"
    # Mounts stacked at one place (a bind over a bind) take a pass each.
    for _ in range(16):
        points = sorted((p for p in mount_table() if p.startswith(prefix)), key=len, reverse=True)
        if not points:
            break
        for point in points:
            if libc.umount2(point, base.MNT_DETACH) != 0 and ctypes.get_errno() not in (errno.EINVAL, errno.ENOENT):
                base.fail("umount")


REBIND_LIMIT = 5.0  # seconds the program's own call waits for the daemon to bind again what it replaced


def read_only_here(table, path):
    """Whether `path` (bytes, absolute) lies on a read-only mount: its own bind or the nearest
    mount above it."""
    while True:
        there = table.get(path)
        if there is not None:
            return there[2]
        if path in (b"/", b""):
            return False
        path = path.rsplit(b"/", 1)[0] or b"/"


def settings_kept(home_fd):
    """Whether the home's and every kept project's git configuration that is there (reached
    without a link, a plain file) stands read-only in this namespace."""
    table = mount_table()
    for relative in [".gitconfig", ".config/git/config"] + [p + "/.git/config" for p in known_projects()]:
        found = git_binds.lookup(home_fd, relative)
        if found is None:
            continue
        fd, st = found
        os.close(fd)
        if stat.S_ISREG(st.st_mode) and not read_only_here(table, os.fsencode(base.SESSION_HOME + "/" + relative)):
            return False
    return True


def wait_rebound(limit):
    """Waits (up to `limit` seconds) until the daemon has bound again what a writer replaced:
    every change of the mount table wakes the look. True where they stand, or where no bind of the
    daemon's stood here to be dropped (no daemon; a namespace its binds do not reach)."""
    if not daemon_running():
        return True
    table = mount_table()
    point = home_mount(table)
    if point is None or not any(f.startswith((b"shared:", b"master:")) for f in table[point][1]):
        return True  # a namespace the daemon's binds never reach (the line the user allowed)
    home_fd = os.open(base.SESSION_HOME, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        # Opened before the first look: a change made after it wakes the poll below.
        with open("/proc/self/mountinfo", "rb") as changes:
            poller = select.poll()
            poller.register(changes, select.POLLPRI | select.POLLERR)
            deadline = time.monotonic() + limit
            while not settings_kept(home_fd):
                left = deadline - time.monotonic()
                if left <= 0 or not daemon_running():
                    return False
                poller.poll(max(1, int(min(left, 0.2) * 1000)))
        return True
    finally:
        os.close(home_fd)


def writable_main(args, staged):
    """"--git-writable [--user U] [-- argv]": one program of the program's own with the projects'
    git settings writable: `argv` as `U` (velk), else the script of VELK_GIT_SCRIPT (base64) with
    /bin/sh -s, the variables named in VELK_GIT_VARS in its environment. A project the call makes
    goes to `staged` (the stage's entry, handed in by the start, which alone sees both modules)."""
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
    if os.environ.get("VELK_STAGE_NAME"):
        # A project the call makes: made apart, kept read-only there, then put in place.
        return staged(user, entry, argv, os.environ["VELK_STAGE_NAME"])
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = run_writable(user, entry, argv)
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    # The call may have renamed new settings over bound ones (git writes them so): it answers only
    # once they are bound again, so that nothing the caller starts next meets them writable.
    if not wait_rebound(REBIND_LIMIT):
        sys.stderr.write("the git settings were not kept read-only again in time\n")
    return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


def run_writable(user, entry, argv, extra=None):
    """Runs `argv` (else the script) as `user` where the git settings are writable; returns only
    where it cannot be started."""
    env = users.user_env(user, entry)
    env.update(extra or {})
    for name in os.environ.get("VELK_GIT_VARS", "").split(","):
        if name and name in os.environ:
            env.setdefault(name, os.environ[name])
    libc = base.sys_libc()
    try:
        own_mount_namespace(libc, True)
        # A folder for the call's temporary files that no task can look into or write: the program
        # writes a configuration there before it takes it over in place.
        os.makedirs(OWN_FOLDER, mode=0o755, exist_ok=True)
        options = ("mode=0700,size=16m,uid=%d,gid=%d" % (entry.pw_uid, entry.pw_gid)).encode()
        if libc.mount(b"velk-own", OWN_FOLDER.encode(), b"tmpfs", base.MS_NOSUID | base.MS_NODEV, options) != 0:
            base.fail("own folder")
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
        argv = ["/bin/bash", "-s"] if script.startswith(users.BASH_SCRIPT) else ["/bin/sh", "-s"]
    plan = users.shell_plan(user, entry, {}, "command", argv=argv, env=env)
    if isinstance(plan, str):
        sys.stderr.write(plan)
        return 1
    argv, env, kwargs = plan
    if kwargs:
        sys.stderr.write("the user cannot be switched to here\n")
        return 1
    os.chdir("/")
    # A program named without a folder is root's to find: only in folders no task can write.
    program = argv[0] if argv[0].startswith("/") else shutil.which(argv[0], path=base.ROOT_PATH)
    if program is None:
        sys.stderr.write("%s: not found in %s\n" % (argv[0], base.ROOT_PATH))
        return 127
    os.execve(program, argv, env)
