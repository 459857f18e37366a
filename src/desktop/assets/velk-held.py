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
#            whole session ended. It ends processes and changes no file.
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
import os
import signal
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


def session_piece(procs, pid):
    """Whether `pid` is one of the session's own: its bus, its launcher or a component."""
    p = procs.get(pid)
    return p is not None and (p[4] in SESSION_ROOTS or component(pid))


def touch(procs):
    """The running session script is one a task held the desktop of."""
    script = session_script(procs)
    if script is not None:
        write_keys(TOUCHED, {script}, mode="a")


def take():
    procs = table()
    touch(procs)
    start_waiter()
    if not os.path.exists(BASE):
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


def end():
    """What the stop finds is frozen first, then whatever it started before it froze, and only then
    killed: nothing forks away while it ends. A daemon of the session that starts something after
    the stop began is not the tasks' and is left alone, unless the whole session ends."""
    gid = task_gid()
    procs = table()
    script = session_script(procs)
    held = os.path.exists(BASE)
    whole = script is not None and (held or script in (read_keys(TOUCHED) or set()))
    # A task holds the desktop while its session is being replaced: the script has ended and its
    # successor is not in yet, but the session's daemons may still run. What is left of it ends
    # whole all the same, and is named.
    if script is None and held and any(session_piece(procs, pid) for pid, _ in whole_session(procs, None)):
        whole = True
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
    for path in (BASE, LEFT, TOUCHED):
        try:
            os.unlink(path)
        except OSError:
            pass
    print("ended %d left %d%s" % (len(frozen - left), len(left), " session" if whole else ""))
    return 0


def main():
    commands = {"take": take, "release": release, "end": end}
    if len(sys.argv) != 2 or sys.argv[1] not in commands:
        sys.stderr.write("usage: velk-held take|release|end\n")
        return 2
    return commands[sys.argv[1]]()


if __name__ == "__main__":
    sys.exit(main())
