# The allow list of VELK's root service (velk-root): what runs as root at once, exactly as it runs,
# and what the service removes after npm and pip so that nothing it installed runs as root later.
import os
import re
import stat
import subprocess
import sys

VELK_UID = 31337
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
