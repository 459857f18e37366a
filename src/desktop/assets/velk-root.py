#!/usr/bin/python3 -I
# VELK's root service inside the sandbox. The sandbox user has no root of its own; its sudo hands
# every request to this service, which runs commands of the allow list at once and puts anything
# else as a question to the person at the computer. Only the program's own watcher ("--watch",
# started as root from outside the user's reach) can carry the answer back.
#
# A request is bound to the task container of its sender when it arrives, and whatever it runs
# runs in that container: a request from outside every task runs nowhere, and one whose task ended
# meanwhile (its cancel, the emergency stop) is refused, its open question withdrawn.
import json
import os
import pty
import re
import select
import shlex
import signal
import socket
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velk_contain as contain  # noqa: E402
from velk_allow import LIST_ENV, LOCALE, VALUE_OPTIONS, Refused, clean_after, plan, site_snapshot  # noqa: E402

BASE = "/var/lib/velk-root"
REQ, DONE, ASK, ANSWER, TTY = (os.path.join(BASE, d) for d in ("req", "done", "ask", "answer", "tty"))
WATCHER = os.path.join(BASE, "watcher")
VELK_UID = contain.VELK_UID
SENDERS = set()  # the processes whose request is being handled
SENDERS_LOCK = threading.Lock()
RUN_LIMIT = 2 * 3600
QUESTION_WAIT = 120
SLOTS = threading.Semaphore(4)
QUESTION_LOCK = threading.Lock()
LOG = "/var/log/velk-root.log"
STD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
USER = re.compile(r"^([a-z_][a-z0-9_-]{0,31}|[0-9]{1,9})$")


def log(text):
    contain.log_to(LOG, text)


def write_answer(rid, code):
    contain.write_answer(DONE, rid, code)


def append_out(rid, text):
    fd = os.open(os.path.join(DONE, rid + ".out"), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o644)
    try:
        os.write(fd, text.encode("utf-8", "replace"))
    finally:
        os.close(fd)


def watcher_present():
    try:
        return time.time() - os.stat(WATCHER).st_mtime < 10
    except OSError:
        return False


# ---- the sender and its container --------------------------------------------------------------

def sudo_words(items):
    """The check of the named process's command line: the sandbox's sudo (a shell running it)
    asking for these very words, as the user's own or root's. Root here cannot look into another
    user's open files, so the command line is what binds the process to the request."""
    sent = items[1:] if items and items[0].startswith("@velk:") else items

    def ok(uids, words):
        if any(u not in (0, VELK_UID) for u in uids):
            return False
        if len(words) < 2 or os.path.basename(words[0]) not in ("sh", "dash", "bash") or \
                os.path.basename(words[1]) != "sudo":
            return False
        return [w for w in words[2:] if w] == sent
    return ok


def run_logged(rid, argv, env, cwd, box):
    """Runs the command in the request's container with its output appended to done/<id>.out."""
    out = os.open(os.path.join(DONE, rid + ".out"), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o644)
    null = os.open(os.devnull, os.O_RDONLY)
    try:
        conn, _ = box.start(argv, env, cwd, [null, out, out])
    except OSError as e:
        os.write(out, ("sudo: %s\n" % e).encode())
        return 125
    finally:
        os.close(null)
        os.close(out)
    code = contain.wait(conn, RUN_LIMIT)
    return 124 if code is None else code


# ---- the question path -------------------------------------------------------------------------

def read_command(words, extra_env):
    login = shell = False
    user = None
    i = 0
    while i < len(words) and words[i].startswith("-"):
        w = words[i]
        if w == "--":
            i += 1
            break
        if w in ("-i", "--login"):
            login = True
        elif w in ("-s", "--shell"):
            shell = True
        elif w in ("-u", "--user"):
            if i + 1 >= len(words):
                raise Refused("sudo: option %s needs a value" % w)
            user = words[i + 1]
            i += 1
        elif w in VALUE_OPTIONS:
            if i + 1 >= len(words):
                raise Refused("sudo: option %s needs a value" % w)
            i += 1
        i += 1
    rest = words[i:]
    while rest and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", rest[0]):
        k, v = rest[0].split("=", 1)
        extra_env[k] = v
        rest = rest[1:]
    if login or shell:
        argv = ["/bin/bash"] + (["-l"] if login else [])
        if rest:
            argv += ["-c", " ".join(shlex.quote(r) for r in rest)]
    else:
        if not rest:
            raise Refused("usage: sudo <command>")
        prog = rest[0]
        return prog, rest, user
    return argv[0], argv, user


def resolve(prog, cwd, path):
    if "/" in prog:
        p = prog if prog.startswith("/") else os.path.join(cwd, prog)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
        return None
    for d in path.split(":"):
        p = os.path.join(d, prog)
        if d and os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def ask(rid, command, cwd, kind, box):
    """Puts the question and waits for the person's answer: "allow", "deny" (also after 120 s), or
    "withdrawn" when the request's task ended meanwhile or the program withdrew the question."""
    tmp = os.path.join(ASK, "." + rid)
    with open(tmp, "w") as f:
        json.dump({"id": rid, "command": command, "cwd": cwd, "kind": kind, "container": box.id}, f)
    os.rename(tmp, os.path.join(ASK, rid))
    answer = "deny"
    until = time.time() + QUESTION_WAIT
    path = os.path.join(ANSWER, rid)
    while time.time() < until:
        if os.path.exists(path):
            try:
                with open(path) as f:
                    answer = f.read().strip()
            except OSError:
                answer = "deny"
            break
        if not box.alive():
            answer = "withdrawn"
            break
        time.sleep(0.2)
    for p in (os.path.join(ASK, rid), path):
        try:
            os.unlink(p)
        except OSError:
            pass
    return answer


def terminal_run(rid, argv, env, cwd, peer_pid, box):
    path = os.path.join(TTY, rid)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        try:
            os.unlink(path)
        except OSError:
            pass
        srv.bind(path)
        os.chown(path, VELK_UID, VELK_UID)
        os.chmod(path, 0o600)
        srv.listen(1)
        srv.settimeout(20)
        mark = os.path.join(DONE, "." + rid + ".tty")
        open(mark, "w").close()
        os.rename(mark, os.path.join(DONE, rid + ".tty"))
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            return 126, "sudo: no terminal for the command: nobody connected\n"
    finally:
        try:
            os.unlink(path)
        except OSError:
            pass
        srv.close()
    creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    pid, uid, _ = struct.unpack("3i", creds)
    # Only the process that asked may take the terminal: the user's other processes may not.
    if uid not in (0, VELK_UID) or pid != peer_pid:
        conn.close()
        return 126, "sudo: no terminal for the command: wrong peer\n"
    fd, slave = pty.openpty()
    try:
        held, child = box.start(argv, env, cwd, [slave, slave, slave], tty=True)
    except OSError as e:
        os.close(fd)
        conn.close()
        return 125, "sudo: %s\n" % e
    finally:
        os.close(slave)
    buf = b""
    reading = True
    while True:
        socks = [fd] + ([conn] if reading else [])
        try:
            ready, _, _ = select.select(socks, [], [], 1.0)
        except InterruptedError:
            continue
        if fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            if not data:
                break
            try:
                conn.sendall(data)
            except OSError:
                pass
        if reading and conn in ready:
            data = conn.recv(65536)
            if not data:
                reading = False
                try:
                    os.killpg(os.getpgid(child), signal.SIGHUP)
                except OSError:
                    pass
                continue
            buf += data
            while len(buf) >= 3:
                kind, size = buf[0], struct.unpack(">H", buf[1:3])[0]
                if len(buf) < 3 + size:
                    break
                body, buf = buf[3:3 + size], buf[3 + size:]
                if kind == 0:
                    os.write(fd, body)
                elif kind == 1 and len(body) == 4:
                    import fcntl
                    import termios
                    rows, cols = struct.unpack(">HH", body)
                    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    code = contain.wait(held, None)
    conn.close()
    os.close(fd)
    return code, ""


def question_path(rid, words, record, refusal, box):
    if words and all(w in ("-v", "-k", "-K", "-n") for w in words):
        return 0
    if not watcher_present():
        append_out(rid, "sudo: %s\n" % refusal)
        return 126
    extra = {}
    cwd = record.get("cwd") or "/"
    if not os.path.isdir(cwd):
        cwd = "/"
    try:
        prog, argv, user = read_command(list(words), extra)
    except Refused as e:
        append_out(rid, "%s\n" % e)
        return 127
    path = extra.get("PATH", STD_PATH)
    full = resolve(prog, cwd, path) if argv[0] == prog else argv[0]
    if full is None:
        append_out(rid, "sudo: %s: command not found\n" % prog)
        return 127
    argv = [full] + argv[1:]
    if user not in (None, "root", "0"):
        if not USER.match(user):
            append_out(rid, "sudo: unknown user %s\n" % user)
            return 127
        argv = ["/usr/sbin/runuser", "-u", user, "--"] + argv
    command = " ".join(shlex.quote(w) for w in words)
    append_out(rid, "sudo: waiting for your OK in the VELK window …\n")
    with QUESTION_LOCK:
        if not watcher_present():
            append_out(rid, "sudo: %s\n" % refusal)
            return 126
        answer = ask(rid, command, cwd, record.get("kind") if record.get("kind") in ("sudo", "pkexec") else "sudo", box)
    if answer == "withdrawn":
        append_out(rid, "sudo: the task was stopped; its question was withdrawn.\n")
        return 125
    if answer != "allow":
        append_out(rid, "sudo: not allowed in the VELK window (no answer counts as no).\n")
        return 126
    env = {"PATH": STD_PATH, "HOME": "/root", "USER": "root", "LOGNAME": "root", "SHELL": "/bin/bash",
           "LANG": record.get("lang") if LOCALE.match(record.get("lang", "") or "-") else "C.UTF-8",
           "TERM": record.get("term") if re.match(r"^[A-Za-z0-9._+\-]{1,40}$", record.get("term", "") or "") else "dumb",
           "SUDO_USER": "velk", "SUDO_UID": str(VELK_UID), "SUDO_GID": str(VELK_UID), "SUDO_COMMAND": command}
    if re.match(r"^:[0-9]{1,3}(\.[0-9])?$", record.get("display", "") or ""):
        env["DISPLAY"] = record["display"]
    env.update(extra)
    log("run (allowed by the user) " + command)
    peer = contain.sender_pid(rid)
    if record.get("tty") == "1" and peer > 0:
        code, note = terminal_run(rid, argv, env, cwd, peer, box)
        if note:
            append_out(rid, note)
    else:
        env["DEBIAN_FRONTEND"] = "noninteractive"
        try:
            code = run_logged(rid, argv, env, cwd, box)
        except OSError as e:
            append_out(rid, "sudo: %s\n" % e)
            code = 126
    return code


def handle(rid, items):
    pid = contain.sender_pid(rid)
    with SENDERS_LOCK:
        # A second request naming a process that already has one is refused.
        taken = pid in SENDERS
        SENDERS.add(pid)
    box = None
    try:
        try:
            box, why = (None, "the request did not come from the process it names") if taken else \
                contain.bind(pid, sudo_words(items))
        except Exception as e:  # the caller always gets an answer
            box, why = None, "request not understood: %s" % e
        if box is None:
            log("refused %s: %s" % (rid, why))
            append_out(rid, "sudo: %s\n" % why)
            write_answer(rid, 126)
            return
        handle_sent(rid, items, box)
    finally:
        if box is not None:
            box.close()
        if not taken:
            with SENDERS_LOCK:
                SENDERS.discard(pid)


def installed_words(argv):
    """The package words of an npm or pip command line as plan() builds it."""
    at = argv.index("pip") + 2 if "pip" in argv else 2
    return [a for a in argv[at:] if not a.startswith("-") and a != ":all:"]


def handle_sent(rid, items, box):
    record = {}
    if items and items[0].startswith("@velk:"):
        for pair in items[0][6:].split("\x1f"):
            if "=" in pair:
                k, v = pair.split("=", 1)
                record[k] = v
        items = items[1:]
    try:
        try:
            argv, kind = plan(list(items))
        except Refused as refusal:
            code = question_path(rid, items, record, str(refusal), box)
            write_answer(rid, code)
            try:
                open(os.path.join(ASK, "end-" + rid), "w").close()
            except OSError:
                pass
            return
        with SLOTS:
            before = site_snapshot() if kind in ("npm", "pip") else {}
            log("run " + " ".join(shlex.quote(a) for a in argv))
            code = run_logged(rid, argv, dict(LIST_ENV), "/", box)
            if kind in ("npm", "pip"):
                removed = clean_after(kind, before, installed_words(argv))
                if removed:
                    append_out(rid, "sudo: removed what this install added that could have run as root (programs "
                                    "or Python modules named like the system's, .pth start code) and put VELK's own "
                                    "files back: " + ", ".join(removed) + "\n")
        write_answer(rid, code)
    except Exception as e:  # the caller always gets an answer
        try:
            append_out(rid, "sudo: request not understood: %s\n" % e)
            write_answer(rid, 126)
        except OSError:
            pass


def prepare():
    for d, mode in ((BASE, 0o755), (REQ, 0o1733), (DONE, 0o755), (ASK, 0o700), (ANSWER, 0o700), (TTY, 0o755)):
        os.makedirs(d, exist_ok=True)
        os.chmod(d, mode)
    for d in (ASK, ANSWER, TTY):
        for name in os.listdir(d):
            try:
                os.unlink(os.path.join(d, name))
            except OSError:
                pass


def take(name):
    items, why = contain.take(REQ, name)
    if items is None:
        append_out(name, "sudo: bad request: %s\n" % why)
        write_answer(name, 126)
    return items


def service():
    prepare()
    while True:
        contain.forget_old(DONE)
        for name in contain.waiting(REQ):
            items = take(name)
            if items is not None:
                threading.Thread(target=handle, args=(name, items), daemon=True).start()
        time.sleep(0.3)


def watch():
    seen = set()
    pending = b""
    out = sys.stdout
    while True:
        try:
            with open(WATCHER, "a"):
                pass
            os.utime(WATCHER)
        except OSError:
            pass
        try:
            names = sorted(n for n in os.listdir(ASK) if not n.startswith("."))
        except OSError:
            names = []
        present = set()
        for name in names:
            path = os.path.join(ASK, name)
            if name.startswith("end-"):
                out.write(json.dumps({"id": name[4:], "ended": True}) + "\n")
                try:
                    os.unlink(path)
                except OSError:
                    pass
                continue
            present.add(name)
            if name in seen:
                continue
            seen.add(name)
            try:
                with open(path) as f:
                    value = json.load(f)
                out.write(json.dumps(value) + "\n")
            except (OSError, ValueError):
                pass
        for name in sorted(seen - present):
            out.write(json.dumps({"id": name, "gone": True}) + "\n")
            seen.discard(name)
        out.flush()
        ready, _, _ = select.select([sys.stdin.buffer], [], [], 0.3)
        if not ready:
            continue
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            try:
                os.unlink(WATCHER)
            except OSError:
                pass
            return
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            try:
                value = json.loads(line)
                rid = value["id"]
            except (ValueError, KeyError, TypeError):
                continue
            # Only an open question takes an answer: one withdrawn or gone takes none.
            if not isinstance(rid, str) or not contain.REQUEST_NAME.fullmatch(rid) or not os.path.exists(os.path.join(ASK, rid)):
                continue
            word = "allow" if value.get("allow") is True else "withdrawn" if value.get("withdrawn") is True else "deny"
            tmp = os.path.join(ANSWER, "." + rid)
            try:
                with open(tmp, "w") as f:
                    f.write(word)
                os.rename(tmp, os.path.join(ANSWER, rid))
            except OSError:
                pass


if __name__ == "__main__":
    if sys.argv[1:] == ["--watch"]:
        watch()
    else:
        service()
