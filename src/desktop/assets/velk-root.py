#!/usr/bin/python3 -I
# VELK's root service inside the sandbox. The sandbox user has no root of its own; its sudo hands
# every request to this service, which runs commands of the allow list at once and puts anything
# else as a question to the person at the computer. Only the program's own watcher ("--watch",
# started as root from outside the user's reach) can carry the answer back.
import json
import os
import pty
import re
import select
import shlex
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

BASE = "/var/lib/velk-root"
REQ, DONE, ASK, ANSWER, TTY = (os.path.join(BASE, d) for d in ("req", "done", "ask", "answer", "tty"))
WATCHER = os.path.join(BASE, "watcher")
CONTAINERS = "/run/velk-containers"  # VELK's runners of task containers: <id> socket, <id>.pid
VELK_UID = 31337
NAME = re.compile(r"[0-9A-Za-z-]{1,64}")
MAX_REQUEST = 65536
SENDERS = set()  # the processes whose request is being handled
SENDERS_LOCK = threading.Lock()
RUN_LIMIT = 2 * 3600
QUESTION_WAIT = 120
SLOTS = threading.Semaphore(4)
QUESTION_LOCK = threading.Lock()
LOG = "/var/log/velk-root.log"
STD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
LIST_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
            "DEBIAN_FRONTEND": "noninteractive", "NEEDRESTART_MODE": "a"}

PKG = re.compile(r"^[a-z0-9][a-z0-9+.\-]{0,99}(:[a-z0-9]{1,20})?\*?$")
NPM = re.compile(r"^(@[a-z0-9][a-z0-9._\-]{0,60}/)?[a-z0-9][a-z0-9._\-]{0,100}(@[A-Za-z0-9._^~<>=|*\- ]{1,40})?$")
PIP = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._\-]{0,99}(\[[A-Za-z0-9,._\-]{1,80}\])?"
                 r"([<>=!~]{1,2}[A-Za-z0-9.*+!\-]{1,40}(,[<>=!~]{1,2}[A-Za-z0-9.*+!\-]{1,40})*)?$")
SERVICE = re.compile(r"^[a-zA-Z0-9][a-zA-Z0-9@._\-]{0,60}$")
LOCALE = re.compile(r"^[A-Za-z]{2,3}(_[A-Z]{2})?(\.[A-Za-z0-9\-]{1,20})?(@[a-z]{1,20})?$")
LOCALE_WORD = re.compile(r"^(LANG|LANGUAGE|LC_[A-Z]+)=[A-Za-z0-9_.:@\-]{1,40}$")
USER = re.compile(r"^([a-z_][a-z0-9_-]{0,31}|[0-9]{1,9})$")
PROTECTED = {"apt", "dpkg", "libc6", "bash", "dash", "coreutils", "python3", "python3-minimal", "xvfb", "x11vnc",
             "xdotool", "xfce4-session", "xfce4-panel", "xfwm4", "dbus", "chromium", "novnc", "websockify",
             "pulseaudio", "pipewire", "procps", "util-linux", "ca-certificates", "sed", "grep", "findutils", "tar",
             "gzip"}

GENERAL = ("This is not on the sudo allow list of the sandbox. Allowed with sudo: apt / apt-get (packages from the "
           "configured sources), npm -g, pip install/uninstall (system), service / systemctl "
           "start|stop|restart|status, locale-gen, update-locale, update-alternatives, dpkg --configure -a. Refused: "
           "shells as root (su, bash, sudo -i), mount, own .deb files, new package sources (add-apt-repository, "
           "PPAs), network and kernel settings.")


class Refused(Exception):
    pass


def log(text):
    try:
        with open(LOG, "a") as f:
            f.write(time.strftime("%F %T") + " " + text + "\n")
    except OSError:
        pass


def write_answer(rid, code):
    tmp = os.path.join(DONE, "." + rid)
    with open(tmp, "w") as f:
        f.write("%d\n" % code)
    os.rename(tmp, os.path.join(DONE, rid))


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


# ---- the allow list ----------------------------------------------------------------------------

APT_ACTIONS = {"install", "reinstall", "remove", "purge", "autoremove", "update", "upgrade", "full-upgrade",
               "dist-upgrade", "clean", "autoclean", "autopurge"}
APT_OPTIONS = {"-y", "--yes", "--assume-yes", "-q", "-qq", "--quiet", "--no-install-recommends",
               "--install-recommends", "--no-install-suggests", "-f", "--fix-broken", "--fix-missing",
               "--only-upgrade", "--purge", "--autoremove", "--reinstall", "-m"}
VALUE_OPTIONS = {"-u", "-g", "-C", "-p", "-D", "--chdir", "--user", "--group", "--prompt"}
REFUSED_OPTIONS = {"-i", "-s", "--login", "--shell", "-e", "--edit", "-v", "-k", "-K", "-l", "--list"}


def strip_sudo(words):
    i = 0
    while i < len(words) and words[i].startswith("-"):
        w = words[i]
        if w == "--":
            i += 1
            break
        if w in REFUSED_OPTIONS:
            raise Refused("sudo %s is not available here. %s" % (w, GENERAL))
        i += 2 if w in VALUE_OPTIONS else 1
    words = words[i:]
    while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
        words = words[1:]
    if words and words[0] == "env":
        words = words[1:]
        while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
            words = words[1:]
    return words


def apt_plan(words):
    action, options, names = None, [], []
    for w in words[1:]:
        if w.startswith("-"):
            if w not in APT_OPTIONS:
                raise Refused("apt option %s is not allowed with sudo here." % w)
            options.append(w)
        elif action is None:
            if w not in APT_ACTIONS:
                raise Refused(GENERAL)
            action = w
        else:
            names.append(w)
    if action is None:
        if "-f" in options or "--fix-broken" in options:
            action = "install"
        else:
            raise Refused(GENERAL)
    if action in ("full-upgrade", "dist-upgrade"):
        action = "upgrade"
    if action in ("update", "clean", "autoclean") and names:
        raise Refused(GENERAL)
    for n in names:
        if not PKG.match(n) or n.endswith(".deb") or "/" in n or "=" in n:
            raise Refused("Only package names from the configured sources can be installed, in their current "
                          "version (no files, URLs, versions or releases): %s" % n)
    opts = [o for o in options if o not in ("-y", "--yes", "--assume-yes")]
    argv = ["/usr/bin/apt-get", "-oDPkg::Lock::Timeout=120", "-oDpkg::Options::=--force-confdef",
            "-oDpkg::Options::=--force-confold", "-y", action] + opts + names
    removes = action in ("remove", "purge", "autoremove", "autopurge", "upgrade") or "--autoremove" in options
    if removes:
        dry = subprocess.run(["/usr/bin/apt-get", "-s", "-oDPkg::Lock::Timeout=120", action] + opts + names,
                             env=LIST_ENV, cwd="/", stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=600)
        hit = []
        for line in dry.stdout.splitlines():
            if line.startswith("Remv "):
                name = line.split()[1].split(":")[0]
                if name in PROTECTED and name not in hit:
                    hit.append(name)
        if hit:
            raise Refused("This would remove packages the sandbox needs: %s" % ", ".join(hit))
    return argv, None


def npm_plan(words):
    actions = {"install", "i", "add", "uninstall", "remove", "rm", "un", "update", "up"}
    if len(words) < 2 or words[1] not in actions:
        raise Refused("Only npm install / uninstall / update -g run with sudo here.")
    glob, names = False, []
    for w in words[2:]:
        if w in ("-g", "--global", "--location=global"):
            glob = True
        elif w in ("--no-fund", "--no-audit", "--force", "--ignore-scripts", "-f"):
            pass
        elif NPM.match(w) and not w.startswith("-"):
            names.append(w)
        else:
            raise Refused("npm package or option not allowed with sudo: %s" % w)
    if not glob:
        raise Refused("With sudo npm only installs globally (-g). Local packages need no sudo.")
    return ["/usr/bin/npm", words[1], "-g", "--ignore-scripts", "--no-fund", "--no-audit"] + names, "npm"


def requirements(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        raise Refused("Not a requirements file of the sandbox user: %s" % path)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != VELK_UID or st.st_size > 262144:
            raise Refused("Not a requirements file of the sandbox user: %s" % path)
        text = os.read(fd, 262145).decode("utf-8", "replace")
    finally:
        os.close(fd)
    names = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].replace(" ", "").replace("\t", "")
        if not line:
            continue
        if not PIP.match(line):
            raise Refused("Only plain package names are allowed in the requirements file: %s" % line)
        names.append(line)
    return names


def pip_plan(words):
    rest = words[1:]
    if words[0] in ("python3", "python"):
        if rest[:2] != ["-m", "pip"]:
            raise Refused(GENERAL)
        rest = rest[2:]
    if not rest or rest[0] not in ("install", "uninstall"):
        raise Refused("Only pip install / uninstall run with sudo here.")
    action, upgrade, names, i = rest[0], False, [], 1
    while i < len(rest):
        w = rest[i]
        if w in ("-U", "--upgrade"):
            upgrade = True
        elif w in ("-y", "--yes", "-q", "--quiet", "--break-system-packages", "--no-cache-dir", "--user", "--system"):
            pass
        elif w in ("-r", "--requirement") and i + 1 < len(rest):
            names += requirements(rest[i + 1])
            i += 1
        elif PIP.match(w):
            names.append(w)
        else:
            raise Refused("pip package or option not allowed with sudo: %s" % w)
        i += 1
    if action == "install":
        argv = ["/usr/bin/python3", "-m", "pip", "install", "--break-system-packages", "--only-binary", ":all:",
                "--no-cache-dir", "--root-user-action=ignore"] + (["--upgrade"] if upgrade else []) + names
    else:
        argv = ["/usr/bin/python3", "-m", "pip", "uninstall", "-y", "--break-system-packages",
                "--root-user-action=ignore"] + names
    return argv, "pip"


def service_plan(words):
    tool = os.path.basename(words[0])
    acts = {"start", "stop", "restart", "reload", "status", "force-reload"}
    if tool == "service":
        if len(words) != 3 or not SERVICE.match(words[1]) or words[2] not in acts:
            raise Refused("service <name> start|stop|restart|reload|status")
        name, act = words[1], words[2]
    else:
        if len(words) != 3:
            raise Refused("service <name> start|stop|restart|reload|status")
        act, name = words[1], words[2]
        if name.endswith(".service"):
            name = name[:-8]
        if not SERVICE.match(name):
            raise Refused("service <name> start|stop|restart|reload|status")
    if not os.path.isfile(os.path.join("/etc/init.d", name)):
        raise Refused("No such service: %s" % name)
    if tool == "systemctl" and act == "enable":
        return ["/usr/sbin/update-rc.d", name, "defaults"], None
    if tool == "systemctl" and act == "disable":
        return ["/usr/sbin/update-rc.d", name, "disable"], None
    if act not in acts:
        raise Refused("service <name> start|stop|restart|reload|status")
    return ["/usr/sbin/service", name, act], None


def plan(words):
    words = strip_sudo(words)
    if not words:
        raise Refused(GENERAL)
    tool = os.path.basename(words[0])
    if tool in ("apt", "apt-get"):
        return apt_plan(words)
    if tool == "npm":
        return npm_plan(words)
    if tool in ("pip", "pip3") or (tool in ("python3", "python") and words[1:3] == ["-m", "pip"]):
        return pip_plan(words)
    if tool in ("service", "systemctl"):
        return service_plan(words)
    if tool == "locale-gen":
        if len(words) < 2 or not all(LOCALE.match(w) for w in words[1:]):
            raise Refused("locale-gen <locale> …")
        return ["/usr/sbin/locale-gen"] + words[1:], None
    if tool == "update-locale":
        if len(words) < 2 or not all(LOCALE_WORD.match(w) for w in words[1:]):
            raise Refused("update-locale LANG=<locale>")
        return ["/usr/sbin/update-locale"] + words[1:], None
    if tool == "update-alternatives":
        usage = "update-alternatives --set <name> <path in /usr or /opt> | --auto <name>"
        if len(words) == 4 and words[1] == "--set" and SERVICE.match(words[2]):
            path = os.path.realpath(words[3])
            try:
                owner = os.stat(path).st_uid
            except OSError:
                raise Refused(usage)
            if (path.startswith("/usr/") or path.startswith("/opt/")) and owner == 0:
                return ["/usr/bin/update-alternatives", "--set", words[2], path], None
            raise Refused(usage)
        if len(words) == 3 and words[1] in ("--display", "--list", "--query", "--auto") and SERVICE.match(words[2]):
            return ["/usr/bin/update-alternatives"] + words[1:], None
        raise Refused(usage)
    if words == ["dpkg", "--configure", "-a"] or words == ["/usr/bin/dpkg", "--configure", "-a"]:
        return ["/usr/bin/dpkg", "--configure", "-a"], None
    if tool == "dpkg-reconfigure" and len(words) == 2 and PKG.match(words[1]):
        return ["/usr/sbin/dpkg-reconfigure", "-fnoninteractive", words[1]], None
    raise Refused(GENERAL)


# ---- after npm and pip: nothing that root's own scripts could later run ------------------------

def site_folders():
    out = []
    base = "/usr/local/lib"
    try:
        for d in os.listdir(base):
            if d.startswith("python3"):
                for sub in ("dist-packages", "site-packages"):
                    p = os.path.join(base, d, sub)
                    if os.path.isdir(p):
                        out.append(p)
    except OSError:
        pass
    return out


def site_snapshot():
    snap = {}
    for folder in site_folders():
        try:
            for name in os.listdir(folder):
                p = os.path.join(folder, name)
                try:
                    snap[p] = os.lstat(p).st_mtime_ns
                except OSError:
                    pass
        except OSError:
            pass
    return snap


def system_modules():
    names = set(sys.stdlib_module_names) if hasattr(sys, "stdlib_module_names") else set()
    try:
        for n in os.listdir("/usr/lib/python3/dist-packages"):
            names.add(n.split(".")[0].split("-")[0])
    except OSError:
        pass
    return names


def norm(name):
    return re.sub(r"[-_.]+", "_", name).lower()


def clean_after(kind, before, installed):
    removed = []
    for folder in ("/usr/local/sbin", "/usr/local/bin"):
        try:
            entries = os.listdir(folder)
        except OSError:
            continue
        for name in entries:
            if name in ("sudo", "pkexec"):
                continue
            if any(os.path.lexists(os.path.join(d, name)) for d in ("/usr/sbin", "/usr/bin", "/sbin", "/bin")):
                try:
                    os.unlink(os.path.join(folder, name))
                    removed.append(os.path.join(folder, name))
                except OSError:
                    pass
    if kind == "pip":
        sysmods = system_modules()
        wanted = {norm(n.split("[")[0].split("<")[0].split(">")[0].split("=")[0].split("!")[0].split("~")[0])
                  for n in installed}
        after = site_snapshot()
        for path, mtime in after.items():
            if before.get(path) == mtime:
                continue
            name = os.path.basename(path)
            if name.endswith(".pth"):
                try:
                    with open(path, errors="replace") as f:
                        if any(line.startswith("import") for line in f):
                            os.unlink(path)
                            removed.append(path)
                except OSError:
                    pass
                continue
            if path in before:
                continue
            mod = name.split(".")[0]
            if mod in ("sitecustomize", "usercustomize") or (mod in sysmods and norm(mod) not in wanted):
                try:
                    if os.path.isdir(path) and not os.path.islink(path):
                        subprocess.run(["/bin/rm", "-rf", "--", path], check=False)
                    else:
                        os.unlink(path)
                    removed.append(path)
                except OSError:
                    pass
    return removed


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            data = f.read()
        return int(data[data.rfind(b")") + 2:].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def sent_by_named(rid, items):
    """Whether the process the request's id names is the sandbox's sudo asking for these very
    words, as the user's (sudo's) own. The id is the sender's own word, and what root runs for a
    task runs in the task's container only when the named process runs there: a request that names
    another process (one outside every task) runs nowhere. Root here cannot look into another
    user's open files, so the named process's command line is what binds it to the request; a
    second request naming a process that already has one is refused too."""
    try:
        pid = int(rid.rsplit("-", 1)[1])
    except (IndexError, ValueError):
        return False
    if pid <= 1:
        return False
    try:
        with open("/proc/%d/status" % pid) as f:
            uids = [line.split()[1:] for line in f if line.startswith("Uid:")]
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            words = [w.decode("utf-8", "replace") for w in f.read().split(b"\0")]
    except (OSError, IndexError):
        return False
    if not uids or any(int(u) not in (0, VELK_UID) for u in uids[0]):
        return False
    if len(words) < 2 or os.path.basename(words[0]) not in ("sh", "dash", "bash") or os.path.basename(words[1]) != "sudo":
        return False
    asked = [w for w in words[2:] if w]
    sent = items[1:] if items and items[0].startswith("@velk:") else items
    if asked != sent:
        return False
    with SENDERS_LOCK:
        if pid in SENDERS:
            return False
        SENDERS.add(pid)
    return True


def sender_done(rid):
    try:
        pid = int(rid.rsplit("-", 1)[1])
    except (IndexError, ValueError):
        return
    with SENDERS_LOCK:
        SENDERS.discard(pid)


def requester_container(rid):
    """The task container that the asking process runs in (VELK's runner of a task's container is
    one of its ancestors; every orphan of a task is that runner's child), or None for a request from
    outside every task (the user's own). What root runs for a task then runs in that container, so
    the task's cancel and VELK's emergency stop end it with the rest."""
    try:
        pid = int(rid.rsplit("-", 1)[1])
    except (IndexError, ValueError):
        return None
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
            return runners[pid]
        pid = parent_of(pid)
    return None


def contained_start(container, argv, env, cwd, fds, tty=False):
    """Has the task's container start the command as root with `fds` as its standard input, output
    and error. Answers (socket, pid); the socket later brings "EXIT <code>", and closing it ends the
    command's process group. Raises OSError when the container takes nothing (it is ending)."""
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        conn.connect(os.path.join(CONTAINERS, container))
        request = json.dumps({"user": "root", "argv": argv, "env": env, "cwd": cwd, "tty": tty}).encode() + b"\n"
        socket.send_fds(conn, [request], fds)
        line = b""
        # Byte by byte: what follows the line ("EXIT") is contained_wait's to read.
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


def contained_wait(conn, limit):
    """The exit code the container reports, or None when `limit` passed (the command is then ended
    with its group as the socket closes)."""
    conn.settimeout(limit)
    try:
        line = conn.makefile("rb").readline()
        return int(line[5:]) if line.startswith(b"EXIT ") else 125
    except (OSError, ValueError):
        return None
    finally:
        conn.close()


def run_logged(rid, argv, env, cwd):
    out = os.open(os.path.join(DONE, rid + ".out"), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o644)
    container = requester_container(rid)
    if container is not None:
        null = os.open(os.devnull, os.O_RDONLY)
        try:
            conn, _ = contained_start(container, argv, env, cwd, [null, out, out])
        except OSError as e:
            os.write(out, ("sudo: %s\n" % e).encode())
            return 125
        finally:
            os.close(null)
            os.close(out)
        code = contained_wait(conn, RUN_LIMIT)
        return 124 if code is None else code
    try:
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                start_new_session=True)
    finally:
        os.close(out)
    try:
        return proc.wait(timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        proc.wait()
        return 124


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


def ask(rid, command, cwd, kind):
    tmp = os.path.join(ASK, "." + rid)
    with open(tmp, "w") as f:
        json.dump({"id": rid, "command": command, "cwd": cwd, "kind": kind}, f)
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
        time.sleep(0.2)
    for p in (os.path.join(ASK, rid), path):
        try:
            os.unlink(p)
        except OSError:
            pass
    return answer == "allow"


def terminal_run(rid, argv, env, cwd, peer_pid):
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
    container = requester_container(rid)
    held = None  # the container's socket, for a command that runs in the task's container
    if container is not None:
        fd, slave = pty.openpty()
        try:
            held, child = contained_start(container, argv, env, cwd, [slave, slave, slave], tty=True)
        except OSError as e:
            os.close(fd)
            conn.close()
            return 125, "sudo: %s\n" % e
        finally:
            os.close(slave)
    else:
        try:
            child, fd = pty.fork()
        except OSError as e:
            conn.close()
            return 127, "sudo: %s\n" % e
        if child == 0:
            try:
                os.chdir(cwd)
                os.execve(argv[0], argv, env)
            except OSError:
                os._exit(127)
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
    if held is not None:
        code = contained_wait(held, None)
        conn.close()
        os.close(fd)
        return (125 if code is None else code), ""
    _, status = os.waitpid(child, 0)
    conn.close()
    os.close(fd)
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status), ""
    return os.WEXITSTATUS(status), ""


def question_path(rid, words, record, refusal):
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
        allowed = ask(rid, command, cwd, record.get("kind", "sudo") if record.get("kind") in ("sudo", "pkexec") else "sudo")
    if not allowed:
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
    try:
        peer = int(rid.rsplit("-", 1)[1]) if "-" in rid else -1
    except ValueError:
        peer = -1
    if record.get("tty") == "1" and peer > 0:
        code, note = terminal_run(rid, argv, env, cwd, peer)
        if note:
            append_out(rid, note)
    else:
        env["DEBIAN_FRONTEND"] = "noninteractive"
        try:
            code = run_logged(rid, argv, env, cwd)
        except OSError as e:
            append_out(rid, "sudo: %s\n" % e)
            code = 126
    return code


def handle(rid, items):
    if not sent_by_named(rid, items):
        log("refused %s: not sent by the process it names" % rid)
        append_out(rid, "sudo: the request did not come from the process it names\n")
        write_answer(rid, 126)
        return
    try:
        handle_sent(rid, items)
    finally:
        sender_done(rid)


def handle_sent(rid, items):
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
            code = question_path(rid, items, record, str(refusal))
            write_answer(rid, code)
            try:
                open(os.path.join(ASK, "end-" + rid), "w").close()
            except OSError:
                pass
            return
        with SLOTS:
            before = site_snapshot() if kind == "pip" else {}
            log("run " + " ".join(shlex.quote(a) for a in argv))
            code = run_logged(rid, argv, dict(LIST_ENV), "/")
            if kind in ("npm", "pip"):
                removed = clean_after(kind, before, [a for a in argv if not a.startswith("-")][4:])
                if removed:
                    append_out(rid, "sudo: removed files that could have run as root (programs or Python modules "
                                    "named like the system's, .pth start code): " + ", ".join(removed) + "\n")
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
    path = os.path.join(REQ, name)
    try:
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
    except (OSError, ValueError) as e:
        try:
            if os.path.islink(path) or os.path.lexists(path):
                os.unlink(path)
        except OSError:
            pass
        append_out(name, "sudo: bad request: %s\n" % e)
        write_answer(name, 126)
        return None


def service():
    prepare()
    while True:
        now = time.time()
        try:
            for name in os.listdir(DONE):
                p = os.path.join(DONE, name)
                try:
                    if now - os.lstat(p).st_mtime > 3600:
                        os.unlink(p)
                except OSError:
                    pass
            names = sorted(os.listdir(REQ))
        except OSError:
            names = []
        for name in names:
            if name.startswith(".") or not NAME.fullmatch(name):
                continue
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
            if not isinstance(rid, str) or not NAME.fullmatch(rid):
                continue
            tmp = os.path.join(ANSWER, "." + rid)
            try:
                with open(tmp, "w") as f:
                    f.write("allow" if value.get("allow") is True else "deny")
                os.rename(tmp, os.path.join(ANSWER, rid))
            except OSError:
                pass


if __name__ == "__main__":
    if sys.argv[1:] == ["--watch"]:
        watch()
    else:
        service()
