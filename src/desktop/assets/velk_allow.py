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
           "configured sources), npm -g, pip install/uninstall (system; package names or a wheel file of yours by its "
           "full path), service / systemctl "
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
    action, upgrade, no_index, names, wheels, i = rest[0], False, False, [], [], 1
    while i < len(rest):
        w = rest[i]
        if w in ("-U", "--upgrade"):
            upgrade = True
        elif w in ("-y", "--yes", "-q", "--quiet", "--break-system-packages", "--no-cache-dir", "--user", "--system"):
            pass
        elif w == "--no-index":
            no_index = True
        elif action == "install" and w.endswith(".whl"):
            wheels.append(w)
        elif w in ("-r", "--requirement") and i + 1 < len(rest):
            names += requirements(rest[i + 1])
            i += 1
        elif PIP.match(w):
            names.append(w)
        else:
            raise Refused("pip package or option not allowed with sudo: %s" % w)
        i += 1
    # The wheels are copied once the whole line is allowed; a refused one leaves no copy behind.
    copies = []
    try:
        for w in wheels:
            copies.append(local_wheel(w))
    except Refused:
        for c in copies:
            subprocess.run(["/bin/rm", "-rf", "--", os.path.dirname(c)], check=False)
        raise
    names += copies
    if action == "install":
        argv = ["/usr/bin/python3", "-I", "-m", "pip", "install", "--break-system-packages", "--only-binary", ":all:",
                "--no-cache-dir", "--root-user-action=ignore"] + (["--upgrade"] if upgrade else []) + \
            (["--no-index"] if no_index else []) + names
    else:
        argv = ["/usr/bin/python3", "-I", "-m", "pip", "uninstall", "-y", "--break-system-packages",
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

# The paths of VELK's own programs (its browser wrapper, launchers, sudo): the desktop's set-up lists
# them here, in a file only root can write. With every file of VELK's own folder they stay as they
# were before an install, whatever the install did to them.
OWN_LIST = "/etc/velk/own-files"
OWN_FOLDER = "/usr/local/lib/velk"
OWN_PLACES = ("/usr/local/bin/", "/usr/local/sbin/", "/usr/local/lib/velk/")
BIN_FOLDERS = ("/usr/local/sbin", "/usr/local/bin")
SYSTEM_BINS = ("/usr/sbin", "/usr/bin", "/sbin", "/bin")
# Where a task's wheel waits, copied, for root's pip: a folder no task can write.
WHEELS = "/var/lib/velk-root/wheels"
WHEEL = re.compile(r"^[A-Za-z0-9_.]{1,100}-[A-Za-z0-9_.!+]{1,60}(-[0-9][A-Za-z0-9_.]{0,30})?"
                   r"-[A-Za-z0-9_.]{1,40}-[A-Za-z0-9_.]{1,40}-[A-Za-z0-9_.]{1,80}\.whl$")
WHEEL_LIMIT = 512 * 1024 * 1024


def local_wheel(path):
    """A copy of the sandbox user's wheel file `path` (read without following a link at its name) in
    a fresh folder of root's; its path. Installing a wheel runs none of its code."""
    name = os.path.basename(path)
    if not path.startswith("/") or not WHEEL.match(name):
        raise Refused("Only wheel files (.whl) of the sandbox user, named by their full path, install with sudo "
                      "pip: %s" % path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        raise Refused("Not a wheel file of the sandbox user: %s" % path)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != VELK_UID or st.st_size > WHEEL_LIMIT:
            raise Refused("Not a wheel file of the sandbox user: %s" % path)
        os.makedirs(WHEELS, mode=0o700, exist_ok=True)
        top = os.open(WHEELS, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        try:
            tops = os.fstat(top)
            if tops.st_uid != 0 or tops.st_mode & 0o077:
                raise Refused("The folder for wheel files is not root's own: %s" % WHEELS)
        finally:
            os.close(top)
        folder = os.path.join(WHEELS, "w%d-%s" % (os.getpid(), os.urandom(6).hex()))
        os.mkdir(folder, 0o700)
        target = os.path.join(folder, name)
        out = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        try:
            while True:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    break
                os.write(out, chunk)
        finally:
            os.close(out)
        return target
    finally:
        os.close(fd)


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


def entries(folder):
    """Every entry of `folder` with what tells a changed one apart (links themselves, not followed)."""
    out = {}
    try:
        names = os.listdir(folder)
    except OSError:
        return out
    for name in names:
        p = os.path.join(folder, name)
        try:
            st = os.lstat(p)
            out[p] = (st.st_ino, st.st_mtime_ns, st.st_size, st.st_mode)
        except OSError:
            pass
    return out


def tree(folder, limit=20000):
    """Every entry below `folder` (links themselves, never followed) with what tells a changed one apart."""
    out = {}
    for top, dirs, files in os.walk(folder, followlinks=False):
        for name in dirs + files:
            p = os.path.join(top, name)
            try:
                st = os.lstat(p)
                out[p] = (st.st_ino, st.st_mtime_ns, st.st_size, st.st_mode)
            except OSError:
                pass
            if len(out) >= limit:
                return out
    return out


def own_paths():
    """VELK's own files: those its list names (a root file no task can write) and its own folder's."""
    paths = set()
    text = None
    try:
        fd = os.open(OWN_LIST, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        try:
            st = os.fstat(fd)
            if stat.S_ISREG(st.st_mode) and st.st_uid == 0 and not st.st_mode & 0o022 and st.st_size < 65536:
                text = os.read(fd, 65536).decode("utf-8", "replace")
        finally:
            os.close(fd)
    except OSError:
        pass
    for line in (text or "").splitlines():
        line = line.strip()
        if line.startswith(OWN_PLACES) and "/../" not in line and "/./" not in line and "\x00" not in line:
            paths.add(line)
    for p, seen in tree(OWN_FOLDER).items():
        if stat.S_ISREG(seen[3]) or stat.S_ISLNK(seen[3]):
            paths.add(p)
    return sorted(paths)


def own_snapshot():
    """The content and mode of each of VELK's own files that is a plain file now (the target of one
    that is a link)."""
    out = {}
    for p in own_paths():
        try:
            if stat.S_ISLNK(os.lstat(p).st_mode):
                out[p] = (os.readlink(p), None, 0, 0)
                continue
            fd = os.open(p, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            st = os.fstat(fd)
            if stat.S_ISREG(st.st_mode) and st.st_size < 16 * 1024 * 1024:
                data = b""
                while True:
                    chunk = os.read(fd, 1 << 20)
                    if not chunk:
                        break
                    data += chunk
                out[p] = (data, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
        except OSError:
            pass
        finally:
            os.close(fd)
    return out


def site_snapshot():
    """What an install of npm or pip is compared against afterwards: the Python site folders' entries,
    the entries of root's own program folders, and VELK's own files."""
    site = {}
    for folder in site_folders():
        for p, seen in entries(folder).items():
            site[p] = seen[1]
    bins = {}
    for folder in BIN_FOLDERS:
        bins.update(entries(folder))
    return {"site": site, "bins": bins, "own": own_snapshot(), "velk": tree(OWN_FOLDER)}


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


def remove_path(path):
    if os.path.isdir(path) and not os.path.islink(path):
        subprocess.run(["/bin/rm", "-rf", "--", path], check=False)
    else:
        os.unlink(path)


def put_back(path, data, mode, uid, gid):
    """Writes VELK's own file (or link, where `mode` is None) anew under a fresh name in its folder
    and renames it into place."""
    folder = os.path.dirname(path)
    os.makedirs(folder, mode=0o755, exist_ok=True)
    if os.path.isdir(path) and not os.path.islink(path):
        subprocess.run(["/bin/rm", "-rf", "--", path], check=False)
    tmp = os.path.join(folder, ".%s.velk-%s" % (os.path.basename(path), os.urandom(6).hex()))
    if mode is None:
        os.symlink(data, tmp)
    else:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        try:
            os.write(fd, data)
            os.fchown(fd, uid, gid)
            os.fchmod(fd, mode)
        finally:
            os.close(fd)
    os.rename(tmp, path)


def unchanged(path, data, mode):
    try:
        if mode is None:
            return os.readlink(path) == data
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        try:
            st = os.fstat(fd)
            return stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == mode and \
                st.st_size == len(data) and os.read(fd, len(data) + 1) == data
        finally:
            os.close(fd)
    except OSError:
        return False


def wheel_project(word):
    """The project name an installed word stands for (a wheel's file name starts with it)."""
    if "/" in word:
        return os.path.basename(word).split("-")[0]
    return word.split("[")[0].split("<")[0].split(">")[0].split("=")[0].split("!")[0].split("~")[0]


def clean_after(kind, before, installed):
    """After an allowed npm or pip run: VELK's own files are put back as they were; of what the run
    added or changed, programs named like the system's and Python start-up code are removed.
    Nothing that was there before the run is touched. The paths it removed or put back."""
    removed = []
    own = before.get("own", {})
    for path, (data, mode, uid, gid) in own.items():
        if not unchanged(path, data, mode):
            try:
                put_back(path, data, mode, uid, gid)
                removed.append(path + " (put back)")
            except OSError:
                pass
    # Whatever the run left new in VELK's own folder, or at one of VELK's own paths, goes.
    listed = set(own_paths())
    for path in sorted(set(tree(OWN_FOLDER)) | listed, reverse=True):
        if path in own or path in before.get("velk", {}) or path in before.get("bins", {}) or \
                not os.path.lexists(path):
            continue
        try:
            remove_path(path)
            removed.append(path)
        except OSError:
            pass
    bins_before = before.get("bins", {})
    for folder in BIN_FOLDERS:
        for path, seen in entries(folder).items():
            name = os.path.basename(path)
            if path in own or bins_before.get(path) == seen:
                continue
            if any(os.path.lexists(os.path.join(d, name)) for d in SYSTEM_BINS):
                try:
                    os.unlink(path)
                    removed.append(path)
                except OSError:
                    pass
    if kind == "pip":
        sysmods = system_modules()
        wanted = {norm(wheel_project(n)) for n in installed}
        site_before = before.get("site", {})
        after = {}
        for folder in site_folders():
            for p, seen in entries(folder).items():
                after[p] = seen[1]
        for path, mtime in after.items():
            if site_before.get(path) == mtime:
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
            if path in site_before:
                continue
            mod = name.split(".")[0]
            if mod in ("sitecustomize", "usercustomize") or (mod in sysmods and norm(mod) not in wanted):
                try:
                    remove_path(path)
                    removed.append(path)
                except OSError:
                    pass
    # The copies of the task's wheels this run installed from.
    for word in installed:
        if word.startswith(WHEELS + "/"):
            subprocess.run(["/bin/rm", "-rf", "--", os.path.dirname(word)], check=False)
    return removed
