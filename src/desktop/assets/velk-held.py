#!/usr/bin/python3 -I
# What the desktop session starts while a task holds the desktop belongs to that task. Run as root
# in the sandbox by VELK:
#   take     a task takes the desktop: the processes running now are recorded (once per hold);
#   release  no task holds it any more: what the session started meanwhile is kept as the tasks'
#            leftovers and the record goes, so the user's own programs started later stay untouched;
#   end      the emergency stop: ends the session's programs started while a task held the desktop,
#            the leftovers, and every process anywhere that carries the task group (what a task
#            started, wherever it got to); when a task held the desktop since the session last
#            started, the whole session ends with them (a task may have left its code inside any of
#            the session's programs, or one that forks later). Prints "ended <n> left <m>", m being
#            what is found still running when it looks again afterwards, and " session" when the
#            whole session ended.
# What the session and its programs read when they start, launch or open something is judged by
# effect, not by name: every file under the home outside the workspace is recorded when a task
# takes the desktop (a copy of each one kept, in a folder only root reads), whatever changed there
# during a hold is remembered when it ends, and the stop puts all of it back after the session's
# programs ended: what is there now moves aside into a folder of its own below the home (named in
# the answer as a second line "put back <n> aside <folder>", with a list of what happened), what was
# there before comes back. The home is read and written as the desktop user, never as root.
# The session is the desktop session script (entered from outside the sandbox, its command line
# SESSION_LINE), all below it, and every process of the sandbox user whose ancestors up to the
# sandbox's first process are all the sandbox user's (the daemons the session sent to the background
# and whatever was orphaned there).
# A program counts as the session's when its nearest recorded ancestor is the session bus, part of
# the session (below dbus-launch or xfce4-session, whose panel, desktop and menus start programs as
# their own children, or a daemon of it below the sandbox's first process) or that first process (an
# orphan): VELK's own commands and the desktop's keep-alive loops are never touched. The session's
# own components (a panel plugin the panel starts anew, say) are never the tasks'.
import grp
import hashlib
import json
import os
import pwd
import signal
import stat
import sys
import time

BASE_DIR = "/run/velk-held"
BASE = os.path.join(BASE_DIR, "base")
LEFT = os.path.join(BASE_DIR, "left")
TOUCHED = os.path.join(BASE_DIR, "touched")  # the session scripts that ran while a task held the desktop
SESSION_LINE = b"/bin/sh\0-s\0velk-desktop-session\0"
VELK_UID = 31337
TASK_GROUP = "velk-task"
SESSION_ROOTS = ("dbus-launch", "dbus-daemon", "xfce4-session")
# The session's components by their program file: one the session starts again stays the user's.
COMPONENTS = ("/usr/bin/xfce4-session", "/usr/bin/xfce4-panel", "/usr/bin/xfdesktop", "/usr/bin/xfwm4",
              "/usr/bin/xfsettingsd")
COMPONENT_DIRS = ("/usr/lib/x86_64-linux-gnu/xfce4/panel/", "/usr/lib/aarch64-linux-gnu/xfce4/panel/")
MACHINERY = ("velk-runner", "velk-container")
RUNNER = b"/usr/local/lib/velk/runner"  # VELK's command runner (root's is named python3)
END_LIMIT = 6.0
HOME = "/home/velk"
KEEP = "/var/lib/velk-held"                 # root's alone: the home as it was before the tasks
SNAPSHOT = os.path.join(KEEP, "home.json")  # {"entries": {path: entry}, "copies": {path: name}}
COPIES = os.path.join(KEEP, "copies")
CHANGED = os.path.join(KEEP, "changed")     # paths that holds since the last stop changed
ASIDE = ".velk-put-aside"                   # below the home: what the stop moved out of the way
SKIP = ("workspace", ASIDE)                 # the task's own folder, and the stop's own
COPY_LIMIT = 8 << 20  # a larger file is not copied: changed, it moves aside and does not come back


def task_gid():
    try:
        return grp.getgrnam(TASK_GROUP).gr_gid
    except KeyError:
        return None


def table():
    """pid -> (start time, parent, real uid, groups, name)."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            with open("/proc/%d/stat" % pid, "rb") as f:
                data = f.read()
            with open("/proc/%d/status" % pid) as f:
                status = f.read()
        except OSError:
            continue
        close = data.rfind(b")")
        fields = data[close + 2:].split()
        # A zombie runs nothing any more; its parent reaps it when it will.
        if not fields or fields[0] in (b"Z", b"X"):
            continue
        name = data[data.find(b"(") + 1:close].decode("utf-8", "replace")
        uid, groups = -1, set()
        for line in status.splitlines():
            if line.startswith("Uid:"):
                uid = int(line.split()[1])
            elif line.startswith("Groups:"):
                groups = {int(g) for g in line.split()[1:]}
        try:
            out[pid] = (int(fields[19]), int(fields[1]), uid, groups, name)
        except (IndexError, ValueError):
            continue
    return out


def keys(procs):
    return {(pid, p[0]) for pid, p in procs.items()}


def read_keys(path):
    found = set()
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and parts[0].isdigit() and parts[1].isdigit():
                    found.add((int(parts[0]), int(parts[1])))
    except OSError:
        return None
    return found


def write_keys(path, entries, mode="w"):
    os.makedirs(BASE_DIR, mode=0o700, exist_ok=True)
    tmp = path + ".new"
    old = (read_keys(path) or set()) if mode == "a" else set()
    with open(tmp, "w") as f:
        for pid, start in sorted(old | entries):
            f.write("%d %d\n" % (pid, start))
    os.rename(tmp, path)


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def component(pid):
    """Whether `pid` runs one of the session's own programs (its file, not its changeable name)."""
    try:
        exe = os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return False
    return exe in COMPONENTS or exe.startswith(COMPONENT_DIRS)


def session_started(procs, base):
    """The programs new since `base` that the session started: uid of the sandbox user, their
    nearest recorded ancestor the session bus, something below dbus-launch, or the first process."""
    found = set()
    for pid, (start, parent, uid, _, _) in procs.items():
        if uid != VELK_UID or (pid, start) in base:
            continue
        anchor = parent
        for _ in range(4096):
            p = procs.get(anchor)
            if p is None or anchor <= 1 or (anchor, p[0]) in base:
                break
            anchor = p[1]
        # Parent 0: entered from outside the sandbox (VELK's own direct commands), never the session's.
        if anchor == 1:
            found.add((pid, start))
            continue
        if anchor <= 0:
            continue
        # Up from the ancestor: the session's daemons that went to the background hang below the
        # first process, VELK's commands and keep-alive loops below a runner or a marked loop.
        chain, hop = False, anchor
        for _ in range(4096):
            if hop <= 1:
                chain = hop == 1
                break
            p = procs.get(hop)
            if p is None or p[4] in MACHINERY or b"velk-keep-" in cmdline(hop) or RUNNER in cmdline(hop):
                break
            if p[4] in SESSION_ROOTS:
                chain = True
                break
            hop = p[1]
        if chain and not component(pid):
            found.add((pid, start))
    return found


def session_script(procs):
    """The running desktop session script as (pid, start time), or None. Only a process entered
    from outside the sandbox has no parent in it: no task can pose as the script."""
    for pid, (start, parent, uid, _, _) in procs.items():
        if parent == 0 and uid == VELK_UID and cmdline(pid) == SESSION_LINE:
            return pid, start
    return None


def whole_session(procs, script):
    """Every process of the session as (pid, start time): the script and what runs below it, and the
    sandbox user's processes whose ancestors up to the first process are all the sandbox user's."""
    found = set()
    for pid, (start, parent, uid, _, _) in procs.items():
        if uid != VELK_UID or pid <= 1:
            continue
        hop, mine = pid, False
        for _ in range(4096):
            p = procs.get(hop)
            if p is None:
                break
            if script is not None and hop == script[0] and p[0] == script[1]:
                mine = True
                break
            if p[2] != VELK_UID:
                break
            if p[1] == 1:
                mine = True
                break
            hop = p[1]
        if mine:
            found.add((pid, start))
    return found


def touch(procs):
    """The running session script is one a task held the desktop of."""
    script = session_script(procs)
    if script is not None:
        write_keys(TOUCHED, {script}, mode="a")


def take():
    procs = table()
    touch(procs)
    start_waiter()
    if os.path.exists(BASE):
        return 0
    record_home()
    write_keys(BASE, keys(procs))
    return 0


# A stop's answer waits for velk-held; on a loaded machine most of that wait was the start of a
# Python program. A take leaves one velk-held waiting, its modules read, for the stop's "end" on
# ASK; it answers on ANSWER, its last line ".", and ends. WAITER names it by pid and start time,
# so the stop's shell sees with its own builtins whether it still runs; where not, it starts
# velk-held as before. A waiter whose program file changed answers "stale" and ends.
WAITER = os.path.join(BASE_DIR, "waiter")
ASK = os.path.join(BASE_DIR, "ask")
ANSWER = os.path.join(BASE_DIR, "answer")


def waiter_alive():
    try:
        with open(WAITER) as f:
            pid, start = (int(w) for w in f.read().split())
        with open("/proc/%d/stat" % pid, "rb") as f:
            data = f.read()
        return int(data[data.rfind(b")") + 2:].split()[19]) == start
    except (OSError, ValueError):
        return False


def start_waiter():
    if waiter_alive():
        return
    try:
        pid = os.fork()
    except OSError:
        return
    if pid:
        os.waitpid(pid, 0)
        return
    # The middle child starts a session of its own and goes; the waiter belongs to no command.
    try:
        os.setsid()
        if os.fork():
            os._exit(0)
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        if null > 2:
            os.close(null)
        wait_for_stop()
    finally:
        os._exit(0)


def wait_for_stop():
    os.makedirs(BASE_DIR, mode=0o700, exist_ok=True)
    for path in (ASK, ANSWER):
        try:
            os.unlink(path)
        except OSError:
            pass
        os.mkfifo(path, 0o600)
    mine = os.stat(os.path.abspath(sys.argv[0]))
    with open("/proc/self/stat", "rb") as f:
        data = f.read()
    tmp = WAITER + ".new"
    with open(tmp, "w") as f:
        f.write("%d %s\n" % (os.getpid(), data[data.rfind(b")") + 2:].split()[19].decode()))
    os.rename(tmp, WAITER)
    # Held open both ways, so the stop's write never blocks and no writer's close ends the wait.
    ask = os.open(ASK, os.O_RDWR)
    word = b""
    while not word.endswith(b"\n"):
        piece = os.read(ask, 64)
        if not piece:
            break
        word += piece
    try:
        os.unlink(WAITER)
    except OSError:
        pass
    answer = os.open(ANSWER, os.O_RDWR)
    out = os.fdopen(answer, "w")
    sys.stdout = out
    try:
        try:
            now = os.stat(os.path.abspath(sys.argv[0]))
            same = (now.st_ino, now.st_mtime_ns, now.st_size) == (mine.st_ino, mine.st_mtime_ns, mine.st_size)
        except OSError:
            same = False
        if word.strip() == b"end" and same:
            end()
        else:
            print("stale")
    finally:
        print(".")
        out.flush()


def release():
    base = read_keys(BASE)
    if base is None:
        return 0
    procs = table()
    touch(procs)
    write_keys(LEFT, session_started(procs, base), mode="a")
    note_changes()
    os.unlink(BASE)
    return 0


def targets(gid, procs):
    base = read_keys(BASE)
    want = set(read_keys(LEFT) or set())
    if base is not None:
        want |= session_started(procs, base)
    if gid is not None:
        want |= {(pid, p[0]) for pid, p in procs.items() if gid in p[3] and pid > 1}
    return want & keys(procs)


def signal_all(entries, sig):
    for pid, start in entries:
        try:
            with open("/proc/%d/stat" % pid, "rb") as f:
                data = f.read()
            if int(data[data.rfind(b")") + 2:].split()[19]) != start:
                continue
            os.kill(pid, sig)
        except (OSError, ValueError, IndexError):
            pass


def below(procs, roots):
    """`roots` and every process below one of them, as (pid, start time)."""
    found = set(roots)
    pids = {pid for pid, _ in roots}
    grew = True
    while grew:
        grew = False
        for pid, p in procs.items():
            if pid not in pids and p[1] in pids:
                pids.add(pid)
                found.add((pid, p[0]))
                grew = True
    return found


# The home, by effect. An entry is [kind, mode, size, mtime, inode, ctime, link target], kind one of
# "d" (folder), "f" (file), "l" (symbolic link), "o" (anything else); a folder counts by its kind
# and mode, its contents by their own entries.


def as_user(work):
    """Runs `work(out)` in a child with the desktop user's ids and nothing else, `out` a binary
    stream back to this process; returns what the child wrote, or None when it failed."""
    try:
        entry = pwd.getpwuid(VELK_UID)
    except KeyError:
        return None
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            try:
                os.setgroups([])
            except PermissionError:
                pass  # a namespace that allows no change of groups: the user's ids still apply
            os.setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid)
            os.setresuid(VELK_UID, VELK_UID, VELK_UID)
            with os.fdopen(write_end, "wb") as out:
                work(out)
            code = 0
        except BaseException:
            pass
        os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    return data if os.waitstatus_to_exitcode(status) == 0 else None


def scan():
    """Every entry below the home but the skipped folders, as the desktop user sees it."""
    found = {}
    folders = [""]
    while folders:
        rel = folders.pop()
        try:
            listing = os.scandir(os.path.join(HOME, rel) if rel else HOME)
        except OSError:
            continue
        with listing:
            for e in listing:
                if not rel and e.name in SKIP:
                    continue
                r = rel + "/" + e.name if rel else e.name
                try:
                    st = e.stat(follow_symlinks=False)
                    m = st.st_mode
                    if stat.S_ISDIR(m):
                        found[r] = ["d", stat.S_IMODE(m), 0, 0, 0, 0, ""]
                        folders.append(r)
                    elif stat.S_ISREG(m):
                        found[r] = ["f", stat.S_IMODE(m), st.st_size, st.st_mtime_ns, st.st_ino, st.st_ctime_ns, ""]
                    elif stat.S_ISLNK(m):
                        found[r] = ["l", 0, 0, 0, 0, 0, os.readlink(e.path)]
                    else:
                        found[r] = ["o", stat.S_IMODE(m), 0, 0, 0, 0, ""]
                except OSError:
                    continue
    return found


def differs(a, b):
    if a is None or b is None:
        return a is not b
    if a[0] != b[0]:
        return True
    if a[0] == "f":
        return a[1:6] != b[1:6]
    return a[1] != b[1] or a[6] != b[6]


def below_any(rel, paths):
    """Whether `rel` is one of `paths` or below one."""
    while rel:
        if rel in paths:
            return True
        rel = rel.rpartition("/")[0]
    return False


def load(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def save(path, value):
    os.makedirs(KEEP, mode=0o700, exist_ok=True)
    tmp = "%s.%d.new" % (path, os.getpid())
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.rename(tmp, path)


def record_home():
    """A task takes the desktop: the home as it is now, with a copy of each file that has none yet
    (or changed since its copy). Paths that an earlier hold changed keep what they had before it."""
    old = load(SNAPSHOT, {"entries": {}, "copies": {}})
    changed = set(load(CHANGED, []))

    def work(out):
        now = scan()
        out.write(json.dumps(now).encode() + b"\n")
        for rel, e in now.items():
            if e[0] != "f" or e[2] > COPY_LIMIT or below_any(rel, changed):
                continue
            if rel in old["copies"] and not differs(old["entries"].get(rel), e):
                continue
            try:
                fd = os.open(os.path.join(HOME, rel), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
            except OSError:
                continue
            with os.fdopen(fd, "rb") as f:
                before = os.fstat(fd)
                data = f.read(COPY_LIMIT + 1)
                after = os.fstat(fd)
            # Written to meanwhile: no copy, and the entry says so by its times.
            if (before.st_mtime_ns, before.st_size, before.st_ino) != (after.st_mtime_ns, len(data), e[4]):
                continue
            out.write(json.dumps({"copy": rel, "n": len(data)}).encode() + b"\n" + data)

    data = as_user(work)
    if data is None:
        return
    first = data.index(b"\n")
    now = json.loads(data[:first])
    entries, copies = {}, {}
    for rel, e in now.items():
        if below_any(rel, changed):
            continue
        entries[rel] = e
        if rel in old["copies"] and not differs(old["entries"].get(rel), e):
            copies[rel] = old["copies"][rel]
    for rel, e in old["entries"].items():
        if below_any(rel, changed):
            entries[rel] = e
            if rel in old["copies"]:
                copies[rel] = old["copies"][rel]
    os.makedirs(COPIES, mode=0o700, exist_ok=True)
    at = first + 1
    while at < len(data):
        nl = data.index(b"\n", at)
        head = json.loads(data[at:nl])
        body = data[nl + 1:nl + 1 + head["n"]]
        at = nl + 1 + head["n"]
        name = hashlib.sha256(head["copy"].encode("utf-8", "surrogateescape")).hexdigest()
        tmp = os.path.join(COPIES, name + ".new")
        with open(tmp, "wb") as f:
            f.write(body)
        os.rename(tmp, os.path.join(COPIES, name))
        copies[head["copy"]] = name
    # Copies no entry names any more go.
    keep = set(copies.values())
    for name in os.listdir(COPIES):
        if name not in keep:
            try:
                os.unlink(os.path.join(COPIES, name))
            except OSError:
                pass
    save(SNAPSHOT, {"entries": entries, "copies": copies})


def scan_now():
    data = as_user(lambda out: out.write(json.dumps(scan()).encode()))
    return None if data is None else json.loads(data)


def note_changes():
    """A hold ends: what it changed in the home is remembered until the next stop."""
    snap = load(SNAPSHOT, None)
    now = scan_now()
    if snap is None or now is None:
        return
    entries = snap["entries"]
    changed = set(load(CHANGED, []))
    changed |= {r for r in set(entries) | set(now) if differs(entries.get(r), now.get(r))}
    save(CHANGED, sorted(changed))


def put_back(held_now):
    """The stop, once the session's programs ended: every path of the home that differs from the
    record and that the current hold or an earlier one since the last stop changed moves aside and
    gets back what it had. Returns (done, failed, folder), (0, 0, "") when nothing differed."""
    snap = load(SNAPSHOT, None)
    changed = set(load(CHANGED, []))
    if snap is None or not (held_now or changed):
        return 0, 0, ""
    now = scan_now()
    if now is None:
        return 0, 0, ""
    entries, copies = snap["entries"], snap["copies"]
    differ = sorted(r for r in set(entries) | set(now) if differs(entries.get(r), now.get(r))
                    and (held_now or below_any(r, changed)))
    try:
        os.unlink(CHANGED)
    except OSError:
        pass
    if not differ:
        return 0, 0, ""
    contents = {}
    for rel in differ:
        e = entries.get(rel)
        if e is not None and e[0] == "f" and rel in copies:
            try:
                with open(os.path.join(COPIES, copies[rel]), "rb") as f:
                    contents[rel] = f.read()
            except OSError:
                pass
    folder = os.path.join(HOME, ASIDE, time.strftime("%Y%m%d-%H%M%S", time.gmtime()) + "-%d" % os.getpid())

    def one(rel, notes):
        """Moves what is at `rel` aside and puts back what was there; False when that failed."""
        path = os.path.join(HOME, rel)
        was = entries.get(rel)
        try:
            st = os.lstat(path)
        except OSError:
            st = None
        if st is not None:
            if was is not None and was[0] == "d" and stat.S_ISDIR(st.st_mode):
                os.chmod(path, was[1])
                notes.append("mode %o back on %s" % (was[1], rel))
                return True
            dest = os.path.join(folder, rel)
            os.makedirs(os.path.dirname(dest), mode=0o700, exist_ok=True)
            os.rename(path, dest)
            notes.append("moved aside %s" % rel)
        if was is None:
            return True
        if not os.path.isdir(os.path.dirname(path)):
            notes.append("not put back %s (its folder is not there)" % rel)
            return True
        if was[0] == "d":
            os.mkdir(path, was[1])
            os.chmod(path, was[1])
        elif was[0] == "l":
            os.symlink(was[6], path)
        elif was[0] == "f" and rel in contents:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(contents[rel])
            os.chmod(path, was[1])
        else:
            notes.append("not put back %s (no copy was kept)" % rel)
            return True
        notes.append("put back %s" % rel)
        return True

    def work(out):
        notes, failed = [], 0
        os.makedirs(folder, mode=0o700, exist_ok=True)
        for rel in differ:
            try:
                one(rel, notes)
            except OSError as e:
                # What could not move aside may still be read: the stop counts it as left.
                failed += 1
                notes.append("FAILED %s: %s" % (rel, e.strerror or e))
        with open(os.path.join(folder, "put-back.txt"), "w", errors="backslashreplace") as f:
            f.write("\n".join(notes) + "\n")
        out.write(b"%d %d" % (len(notes) - failed, failed))

    done = as_user(work)
    # What came back has new times: the next take records the home afresh.
    try:
        os.unlink(SNAPSHOT)
    except OSError:
        pass
    try:
        count, failed = (int(w) for w in done.split())
    except (AttributeError, ValueError):
        return 0, 1, folder  # something was found and could not be dealt with
    return count, failed, folder


def end():
    """What the stop finds is frozen first, then whatever it started before it froze, and only then
    killed: nothing forks away while it ends. A daemon of the session that starts something after
    the stop began is not the tasks' and is left alone, unless the whole session ends."""
    gid = task_gid()
    held_now = os.path.exists(BASE)
    procs = table()
    script = session_script(procs)
    whole = script is not None and (os.path.exists(BASE) or script in (read_keys(TOUCHED) or set()))
    frozen = targets(gid, procs)
    if whole:
        frozen |= whole_session(procs, script)
    for _ in range(50):
        signal_all(frozen, signal.SIGSTOP)
        procs = table()
        grown = below(procs, frozen & keys(procs))
        if gid is not None:
            grown |= {(pid, p[0]) for pid, p in procs.items() if gid in p[3] and pid > 1}
        if grown <= frozen:
            break
        frozen |= grown
        time.sleep(0.02)
    signal_all(frozen, signal.SIGKILL)
    began = time.monotonic()
    while True:
        # Looked for again, not taken from what was signalled: what is left is what is found.
        procs = table()
        left = frozen & keys(procs)
        if gid is not None:
            left |= {(pid, p[0]) for pid, p in procs.items() if gid in p[3] and pid > 1}
        if whole:
            left |= whole_session(procs, script)
        if not left or time.monotonic() - began >= END_LIMIT:
            break
        signal_all(left, signal.SIGKILL)
        frozen |= left
        time.sleep(0.01)
    # Only once nothing of the tasks and, after a hold, nothing of the session runs: no program
    # writes the home again behind the put-back.
    done, failed, folder = put_back(held_now)
    for path in (BASE, LEFT, TOUCHED):
        try:
            os.unlink(path)
        except OSError:
            pass
    print("ended %d left %d%s" % (len(frozen - left), len(left) + failed, " session" if whole else ""))
    if folder:
        print("put back %d left %d aside %s" % (done, failed, folder))
    return 0


def main():
    commands = {"take": take, "release": release, "end": end}
    if len(sys.argv) != 2 or sys.argv[1] not in commands:
        sys.stderr.write("usage: velk-held take|release|end\n")
        return 2
    return commands[sys.argv[1]]()


if __name__ == "__main__":
    sys.exit(main())
