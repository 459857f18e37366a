# What of a project the guard binds: its git settings (configuration, hooks, info, the submodules'
# and worktrees' settings, included files, a hooks path, programs named outside every tree), found
# by walking from the home without following a link; the tree's own files are left alone.
import os
import re
import stat
import subprocess
from . import base


CODE_FOLDER = "code"  # below SESSION_HOME: one project per folder
MAX_BINDS = 6000  # per project: a task that makes folders without end does not fill the mount table
# Keys whose values name files git reads or runs; the words of any other value that lead to a
# file of the tree count too (an alias, a driver's command).
GIT_INCLUDE = re.compile(rb"^(include|includeif\..*)\.path$")


def walk(home_fd, relative):
    """(O_PATH descriptor, stat) of `relative` below the home, walked name by name without following
    a link. Raises FileNotFoundError where a part is missing, base.Refused where a part is a link or
    (but the last) not a folder. The caller closes it."""
    names = [n for n in relative.split("/") if n]
    fd = os.dup(home_fd)
    try:
        for i, name in enumerate(names):
            try:
                nxt = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
            except NotADirectoryError:
                raise base.Refused("%s: not a folder" % "/".join(names[:i]))
            os.close(fd)
            fd = nxt
            st = os.fstat(fd)
            if stat.S_ISLNK(st.st_mode):
                raise base.Refused("%s: a link, not followed" % "/".join(names[:i + 1]))
            if i < len(names) - 1 and not stat.S_ISDIR(st.st_mode):
                raise base.Refused("%s: not a folder" % "/".join(names[:i + 1]))
        return fd, os.fstat(fd)
    except BaseException:
        os.close(fd)
        raise


def lookup(home_fd, relative):
    """(O_PATH descriptor, stat) of `relative` below the home, walked without following a link;
    None where a part is missing, a link or (but the last) not a folder. The caller closes it."""
    try:
        return walk(home_fd, relative)
    except OSError:
        return None


def names_in(home_fd, relative):
    """The names in the folder `relative` below the home, reached without following a link; [] where
    it is none."""
    found = lookup(home_fd, relative)
    if found is None:
        return []
    fd, st = found
    try:
        if not stat.S_ISDIR(st.st_mode):
            return []
        real = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=fd)
        try:
            return sorted(os.listdir(real))
        finally:
            os.close(real)
    except OSError:
        return []
    finally:
        os.close(fd)


def read_small(home_fd, relative, limit=65536):
    """The first `limit` bytes of a plain file below the home (walked without links, opened without
    waiting on a pipe), or None."""
    found = lookup(home_fd, relative)
    if found is None:
        return None
    fd, st = found
    try:
        if not stat.S_ISREG(st.st_mode):
            return None
        real = os.open("/proc/self/fd/%d" % fd, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            return os.read(real, limit)
        finally:
            os.close(real)
    except OSError:
        return None
    finally:
        os.close(fd)


def config_entries(data):
    """(key, value) of a git configuration text: keys lower-cased but for a subsection, values
    unquoted. What it cannot read it skips; the include keys are read by git itself too."""
    out = []
    section = b""
    pending = b""
    for raw in data.split(b"\n"):
        line = pending + raw.rstrip(b"\r")
        if line.endswith(b"\\") and not line.endswith(b"\\\\"):
            pending = line[:-1]
            continue
        pending = b""
        s = line.strip()
        if not s or s[:1] in (b"#", b";"):
            continue
        if s.startswith(b"["):
            end = s.find(b"]")
            if end < 0:
                continue
            head = s[1:end].strip()
            quote = head.find(b'"')
            if quote >= 0:
                sub = head[quote + 1:].rstrip(b'"').replace(b'\\"', b'"').replace(b"\\\\", b"\\")
                section = head[:quote].strip().lower() + b"." + sub
            else:
                section = head.lower()
            s = s[end + 1:].strip()
            if not s or s[:1] in (b"#", b";"):
                continue
        name, eq, value = s.partition(b"=")
        name = name.strip().lower()
        value = value.strip()
        if not eq:
            value = b"true"
        text, quoted = b"", False
        i = 0
        while i < len(value):
            c = value[i:i + 1]
            if c == b'"':
                quoted = not quoted
            elif c == b"\\" and i + 1 < len(value):
                i += 1
                text += {b"n": b"\n", b"t": b"\t", b"b": b"\b"}.get(value[i:i + 1], value[i:i + 1])
            elif c in (b"#", b";") and not quoted:
                break
            else:
                text += c
            i += 1
        out.append((section + b"." + name, text.strip() if not quoted else text))
    return out


def include_values(home_fd, relative):
    """The include paths and hooks path of a configuration as git itself reads them (only when
    the text names one: most configurations need no git)."""
    data = read_small(home_fd, relative, 1 << 20)
    if data is None or (b"include" not in data.lower() and b"hookspath" not in data.lower()):
        return []
    try:
        r = subprocess.run(["/usr/bin/git", "config", "--no-includes", "--file", "-", "--null", "--get-regexp",
                            r"^(include|includeif\..*)\.path$|^core\.hookspath$"],
                           input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=20, cwd="/",
                           env={"PATH": base.ROOT_PATH, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null",
                                "HOME": "/nonexistent", "LC_ALL": "C"}).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    found = []
    for item in r.split(b"\0")[:64]:
        key, _, value = item.partition(b"\n")
        if value:
            found.append((key.lower(), value))
    return found


class GitBinds:
    """The binds of one project (paths relative to the home), parents first."""

    def __init__(self, home_fd, project, complete=False, top=CODE_FOLDER):
        self.home_fd = home_fd
        self.project = project  # "code/<name>"
        # The highest folder a pin of the project's own git folders reaches: the project itself
        # where it is made apart, so that nothing is bound above it there (a mount there would
        # stay behind when the project is put in place).
        self.top = top
        # Whether names git would read but that are missing are made (see settings_of).
        self.complete = complete
        self.binds = []         # (relative, read-only)
        self.seen = set()
        self.configs = []       # configuration files read for what they name
        self.hook_folders = []
        self.watch = {}         # folder → the names there whose change matters
        self.kinds = {}
        self.refused = []       # with `complete`: why what was looked at is not kept (see refuse)

    def home_path(self, path):
        """`path` (absolute inside the sandbox) relative to the home, tidied; None outside it."""
        path = os.path.normpath(path)
        if not path.startswith(base.SESSION_HOME + "/"):
            return None
        return path[len(base.SESSION_HOME) + 1:]

    def kind(self, relative):
        if relative in self.kinds:
            return self.kinds[relative]
        found = lookup(self.home_fd, relative)
        k = None
        if found is not None:
            fd, st = found
            os.close(fd)
            k = "d" if stat.S_ISDIR(st.st_mode) else "f" if stat.S_ISREG(st.st_mode) else None
        self.kinds[relative] = k
        return k

    def want(self, folder, name):
        """A change of `name` in `folder` (a new folder there, for "*") may need a bind."""
        self.watch.setdefault(folder, set()).add(name)

    def add(self, relative, read_only):
        if relative in self.seen or len(self.binds) >= MAX_BINDS:
            return
        self.seen.add(relative)
        self.binds.append((relative, read_only))
        if "/" in relative:
            self.want(os.path.dirname(relative), os.path.basename(relative))

    def pin_path_to(self, relative, top):
        """Every folder from `top` down to the one holding `relative`, each bound onto itself: none
        can be renamed away and made again around a new file."""
        parts = relative.split("/")
        base = [p for p in top.split("/") if p]
        if parts[:len(base)] != base:
            base = []
        for i in range(max(len(base), 1), len(parts)):
            folder = "/".join(parts[:i])
            if self.kind(folder) != "d":
                return False
            self.add(folder, False)
        return True

    def keep_file(self, relative, top=None):
        """A file of the home the settings name, read-only, with the folders on its way pinned."""
        if relative is None or self.kind(relative) != "f":
            return
        if self.pin_path_to(relative, top or self.project):
            self.add(relative, True)

    def keep_program(self, relative, top=None):
        """A file the settings or hooks name as a program: read-only where it lies outside every
        project's tree, left alone inside one (it is the project's own code, committed and shown in
        every diff; binding it would break the checkout of a branch that changes it)."""
        if relative is not None and not in_a_tree(relative):
            self.keep_file(relative, top)

    def keep_folder(self, relative, top=None):
        if relative is None or self.kind(relative) != "d":
            return
        if self.pin_path_to(relative, top or self.project):
            self.add(relative, True)

    def settings_of(self, gitdir, own):
        """The settings of one repository folder (`gitdir`, relative to the home); `own`: a
        repository of its own (the project's, a submodule's), not a worktree's, which shares its
        repository's."""
        if self.complete:
            self.complete_settings(gitdir, own)
        for name in ("config", "config.worktree", "commondir", "gitdir"):
            if self.kind(gitdir + "/" + name) == "f":
                self.add(gitdir + "/" + name, True)
        for name in ("config", "config.worktree"):
            if self.kind(gitdir + "/" + name) == "f":
                self.configs.append(gitdir + "/" + name)
        for name in ("hooks", "info"):
            path = gitdir + "/" + name
            if self.kind(path) == "d":
                self.add(path, True)
                if name == "hooks":
                    self.hook_folders.append(path)
        for name in ("config", "config.worktree", "commondir", "gitdir", "hooks", "info", "modules", "worktrees"):
            self.want(gitdir, name)

    def refuse(self, why):
        """A place the complete look cannot make safe without following a link: the guard does not
        claim what it looked at bound (see guard_projects)."""
        if why not in self.refused:
            self.refused.append(why)

    def refuse_entry(self, relative, is_folder=False):
        """Refuses `relative` where it is there but is reached only through a link, is a link, or is
        neither a folder nor (unless `is_folder`) a plain file."""
        try:
            fd, st = walk(self.home_fd, relative)
        except FileNotFoundError:
            return
        except base.Refused as e:
            self.refuse(str(e))
            return
        os.close(fd)
        if not stat.S_ISDIR(st.st_mode) and (is_folder or not stat.S_ISREG(st.st_mode)):
            self.refuse("%s: not a folder%s" % (relative, "" if is_folder else " or a file"))

    def make_missing(self, folder, name, is_folder, data=b""):
        """`name` in `folder` (below the home, walked without following a link) as git would read it
        where it is missing, made owned like `folder`; left as it is where it is there already. A
        link or another kind of entry on the way or at the name is refused. False where `folder`
        itself is refused or missing: nothing more is made there."""
        relative = (folder + "/" + name).lstrip("/")
        try:
            fd, st = walk(self.home_fd, folder)
        except FileNotFoundError:
            return False
        except base.Refused as e:
            self.refuse(str(e))
            return False
        try:
            if not stat.S_ISDIR(st.st_mode):
                self.refuse("%s: not a folder" % (folder or "~"))
                return False
            for _ in range(2):
                try:
                    there = os.stat(name, dir_fd=fd, follow_symlinks=False)
                except FileNotFoundError:
                    try:
                        base.make_owned(fd, name, is_folder, data)
                        self.kinds.pop(relative, None)
                        return True
                    except FileExistsError:
                        continue  # made meanwhile: looked at as it is
                if stat.S_ISLNK(there.st_mode):
                    self.refuse("%s: a link, not followed" % relative)
                elif is_folder and not stat.S_ISDIR(there.st_mode):
                    self.refuse("%s: not a folder" % relative)
                elif not is_folder and not stat.S_ISREG(there.st_mode):
                    self.refuse("%s: not a file" % relative)
                return True
        except base.Refused as e:
            self.refuse("%s/%s" % (folder, e))
        except OSError:
            pass  # not made (a full disk): git finds nothing there now, and the daemon binds it once made
        finally:
            os.close(fd)
        return True

    def complete_settings(self, gitdir, own):
        """A bind holds only a name that is there: what git would read where it is missing, and a
        task could therefore make, is made first, each so that git reads it as it reads nothing
        there (an empty hooks and info folder, an empty "config.worktree", a "commondir" that names
        the repository's own folder). The guard's own runs do this, never its daemon, which may look
        while the user removes the repository. Each is made through the repository's folder walked
        from the home without following a link, owned like that folder."""
        made = []
        if own:
            made += [("hooks", True, b""), ("info", True, b""), ("commondir", False, b".\n")]
        made.append(("config.worktree", False, b""))
        for name, is_folder, data in made:
            if not self.make_missing(gitdir, name, is_folder, data):
                return

    def modules_of(self, gitdir, depth=0):
        """The submodules' repositories below `gitdir`/modules, their work trees' ".git" files."""
        top = gitdir + "/modules"
        if self.kind(top) != "d" or depth > 6:
            return
        self.add(top, False)
        self.want(top, "*")
        todo = [(top, 0)]
        while todo and len(self.binds) < MAX_BINDS:
            folder, level = todo.pop(0)
            for name in names_in(self.home_fd, folder):
                path = folder + "/" + name
                if self.kind(path) != "d":
                    continue
                if self.kind(path + "/HEAD") == "f" and self.kind(path + "/config") == "f":
                    self.pin_path_to(path + "/x", top)
                    self.settings_of(path, True)
                    self.work_tree_of(path)
                    self.modules_of(path, depth + 1)
                elif any(self.kind(path + "/" + n) is not None for n in ("HEAD", "config", "objects", "refs", "hooks")):
                    # A repository still being made (a submodule's clone): taken up once it is whole.
                    self.want(path, "HEAD")
                    self.want(path, "config")
                elif level < 4:
                    self.add(path, False)
                    self.want(path, "*")
                    todo.append((path, level + 1))

    def work_tree_of(self, gitdir):
        """The ".git" file of a submodule's work tree (named by "core.worktree")."""
        data = read_small(self.home_fd, gitdir + "/config")
        if data is None:
            return
        for key, value in config_entries(data):
            if key == b"core.worktree":
                tree = self.home_path(os.path.join(base.SESSION_HOME + "/" + gitdir, os.fsdecode(value)))
                if tree is not None:
                    self.keep_file(tree + "/.git")
                    self.want(tree, ".git")

    def worktrees_of(self, gitdir):
        top = gitdir + "/worktrees"
        if self.kind(top) != "d":
            return
        self.add(top, False)
        self.want(top, "*")
        for name in names_in(self.home_fd, top):
            path = top + "/" + name
            if self.kind(path) != "d":
                continue
            self.add(path, False)
            self.settings_of(path, False)
            data = read_small(self.home_fd, path + "/gitdir", 8192)
            if data:
                dotgit = self.home_path(os.fsdecode(data.split(b"\n")[0].strip()))
                if dotgit is not None:
                    self.keep_file(dotgit, self.top)
                    self.want(os.path.dirname(dotgit), ".git")

    def named_files(self):
        """Included files, the hooks path, and the files of the home that the settings' values and
        the hooks name (a hook that is a link into the tree, a driver's command, a hook manager's
        script)."""
        tree = base.SESSION_HOME + "/" + self.project
        done = set()
        while self.configs:
            conf = self.configs.pop(0)
            if conf in done or len(done) > 64:
                continue
            done.add(conf)
            folder = os.path.dirname(base.SESSION_HOME + "/" + conf)
            data = read_small(self.home_fd, conf, 1 << 20) or b""
            for key, value in include_values(self.home_fd, conf) or []:
                text = os.fsdecode(value)
                if text.startswith("~/"):
                    text = base.SESSION_HOME + text[1:]
                if key == b"core.hookspath":
                    hooks = self.home_path(os.path.join(tree, text))
                    if hooks is not None and not in_a_tree(hooks):
                        self.keep_folder(hooks, self.top)
                    if hooks is not None and self.kind(hooks) == "d":
                        self.hook_folders.append(hooks)
                elif GIT_INCLUDE.match(key):
                    included = self.home_path(os.path.join(folder, text))
                    if included is not None:
                        self.keep_file(included, "")
                        self.want(os.path.dirname(included), os.path.basename(included))
                        self.configs.append(included)
            for key, value in config_entries(data):
                if key.startswith(b"remote.") or key.startswith(b"branch.") or key.startswith(b"user."):
                    continue
                self.files_named(value, tree)
        for hooks in self.hook_folders:
            for name in names_in(self.home_fd, hooks)[:256]:
                if name.endswith(".sample"):
                    continue
                path = base.SESSION_HOME + "/" + hooks + "/" + name
                if os.path.islink(path):
                    self.keep_program(self.home_path(os.path.realpath(path)), "")
                else:
                    self.files_named(read_small(self.home_fd, hooks + "/" + name) or b"", tree)

    def files_named(self, text, tree):
        for word in re.findall(rb"[A-Za-z0-9_./~+@%-]*/[A-Za-z0-9_./~+@%-]+", text)[:64]:
            path = os.fsdecode(word)
            if path.startswith("~/"):
                path = base.SESSION_HOME + path[1:]
            found = self.home_path(os.path.realpath(os.path.join(tree, path)))
            if found is not None and not found.startswith(self.project + "/.git/"):
                self.keep_program(found, "")

    def collect_home(self):
        """The sandbox user's own git configuration, which every git of the sandbox reads (the
        program's own git calls too): read-only, made empty first where there is none, as git
        itself would find nothing there."""
        if self.complete:
            for folder, name, is_folder in (("", ".gitconfig", False), ("", ".config", True), (".config", "git", True)):
                self.make_missing(folder, name, is_folder)
        self.keep_file(".gitconfig", "")
        self.keep_folder(".config/git", "")
        self.want("", ".gitconfig")
        self.want("", ".config")
        self.want(".config", "git")
        for conf in (".gitconfig", ".config/git/config"):
            if self.kind(conf) == "f":
                self.configs.append(conf)
        self.named_files()
        return self.binds

    def collect(self):
        project = self.project
        if self.kind(project) != "d":
            return self.binds
        self.add(CODE_FOLDER, False)
        self.add(project, False)
        self.want(project, ".git")
        dotgit = project + "/.git"
        kind = self.kind(dotgit)
        gitdir = None
        if kind is None and self.complete:
            self.refuse_entry(dotgit)
        if kind == "d":
            self.add(dotgit, False)
            gitdir = dotgit
        elif kind == "f":
            self.add(dotgit, True)
            data = read_small(self.home_fd, dotgit, 8192) or b""
            line = data.split(b"\n")[0].strip()
            if line.startswith(b"gitdir:"):
                gitdir = self.home_path(os.path.join(base.SESSION_HOME + "/" + project, os.fsdecode(line[7:].strip())))
                if gitdir is not None and self.kind(gitdir) != "d":
                    if self.complete:
                        self.refuse_entry(gitdir, True)
                    gitdir = None
                if gitdir is not None:
                    self.pin_path_to(gitdir + "/x", self.top)
        if gitdir is None:
            return self.binds
        self.settings_of(gitdir, kind == "d")
        common = gitdir
        data = read_small(self.home_fd, gitdir + "/commondir", 8192)
        if data:
            found = self.home_path(os.path.join(base.SESSION_HOME + "/" + gitdir, os.fsdecode(data.split(b"\n")[0].strip())))
            if found is not None and self.kind(found) == "d":
                common = found
                self.pin_path_to(common + "/x", self.top)
                self.settings_of(common, False)
        self.modules_of(common)
        self.worktrees_of(common)
        self.named_files()
        return self.binds


def in_a_tree(relative):
    """Whether `relative` (below the home) is a file of a project's own tree: below "code/<name>/"
    and outside every ".git" there."""
    parts = relative.split("/")
    return len(parts) > 2 and parts[0] == CODE_FOLDER and ".git" not in parts[2:]
