# A project the code window makes (its clone, its new folder) is made apart and bound there before
# any task can reach it: in a folder of root's below ~/code (mode 0711: no task can list it) the
# call gets a fresh folder of the sandbox user's with a random name (no task can guess it); the
# call's script makes the project in it where the git settings are writable; the guard binds the
# new project's git settings there; only then is it renamed into ~/code/<name>. The binds hang on
# the folders' entries below the mount of ~/code, so they go along with the rename, in the
# sandbox's namespace and in every task container. The staging folder is a plain folder of that
# mount, never a mount of its own: a mount below another would stay behind at the rename.
import ctypes
import os
import stat
import subprocess
import sys
from . import base, git_binds, git_guard


STAGE_FOLDER = ".velk-stage"  # below the code folder; root's, 0711
RENAME_NOREPLACE, RENAME_EXCHANGE = 1, 2


def open_nofollow(name, dir_fd, flags=os.O_PATH):
    return os.open(name, flags | os.O_NOFOLLOW | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=dir_fd)


def code_folder(home_fd):
    """The code folder below the home, made (the home's owner's) where it is missing."""
    try:
        return open_nofollow(git_binds.CODE_FOLDER, home_fd)
    except FileNotFoundError:
        owner = os.fstat(home_fd)
        os.mkdir(git_binds.CODE_FOLDER, 0o755, dir_fd=home_fd)
        fd = open_nofollow(git_binds.CODE_FOLDER, home_fd, os.O_RDONLY)
        try:
            os.fchown(fd, owner.st_uid, owner.st_gid)
        finally:
            os.close(fd)
        return open_nofollow(git_binds.CODE_FOLDER, home_fd)


def stage_folder(code_fd):
    """The staging folder, made where missing; refused where something else holds its name (a
    task may have put a folder or a link of its own there)."""
    for attempt in range(2):
        try:
            os.mkdir(STAGE_FOLDER, 0o711, dir_fd=code_fd)
        except FileExistsError:
            pass
        try:
            fd = open_nofollow(STAGE_FOLDER, code_fd, os.O_RDONLY)
            st = os.fstat(fd)
        except OSError:
            fd, st = None, None
        if st is not None and st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o711:
            return fd
        if fd is not None:
            os.close(fd)
        # What stands there is not root's (a task's folder, link or file): moved aside under a name
        # the user is told, and the staging folder made afresh.
        if attempt == 0 and git_guard.move_aside(base.sys_libc(), code_fd, STAGE_FOLDER, "%s/%s/" % (
                base.SESSION_HOME, git_binds.CODE_FOLDER)) is not None:
            continue
        raise OSError("~/code/%s is not the sandbox's own staging folder (a task may have made it): remove it and "
                      "try again" % STAGE_FOLDER)


def own_folder(stage_fd, entry):
    """A fresh folder of the user's with a random name in the staging folder: (name, stat)."""
    name = os.urandom(16).hex()
    os.mkdir(name, 0o700, dir_fd=stage_fd)
    fd = open_nofollow(name, stage_fd, os.O_RDONLY)
    try:
        os.fchown(fd, entry.pw_uid, entry.pw_gid)
        return name, os.fstat(fd)
    finally:
        os.close(fd)


def same(fd, st):
    got = os.fstat(fd)
    return (got.st_dev, got.st_ino) == (st.st_dev, st.st_ino)


def as_user_apart(libc, entry, work):
    """`work()` in a child as the user, in a mount namespace of its own without the binds below the
    home: what the user's own rename or removal there does reaches the sandbox's folders, and no
    mount of the sandbox's stands in its way. Answers the child's exit code."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            git_guard.own_mount_namespace(libc, True)
            os.setgroups([])
            os.setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid)
            os.setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid)
            code = work()
        except BaseException as e:
            sys.stderr.write("%s\n" % e)
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def walk_to_own(stage_st, own, own_st):
    """(code folder, own folder) descriptors, walked from the home without links and checked to be
    the very folders made for this call."""
    home_fd = os.open(base.SESSION_HOME, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        code_fd = open_nofollow(git_binds.CODE_FOLDER, home_fd)
    finally:
        os.close(home_fd)
    stage_fd = own_fd = None
    try:
        stage_fd = open_nofollow(STAGE_FOLDER, code_fd)
        own_fd = open_nofollow(own, stage_fd)
        if not same(stage_fd, stage_st) or not same(own_fd, own_st):
            raise OSError("the staging folder was replaced")
        return code_fd, own_fd
    except BaseException:
        os.close(code_fd)
        if own_fd is not None:
            os.close(own_fd)
        raise
    finally:
        if stage_fd is not None:
            os.close(stage_fd)


def reserve(libc, code_fd, name, entry):
    """The project's name in the code folder, taken for the call alone while it runs: an empty
    folder there, bound read-only onto itself, so that no task can rename, remove or write into it
    (a mount point); the user's, so that the user's own rename can exchange it for the project.
    Answers its stat; FileExistsError where something holds the name already."""
    os.mkdir(name, 0o755, dir_fd=code_fd)
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=code_fd)
    try:
        if os.fstat(fd).st_uid != os.geteuid():
            raise OSError("~/code/%s was taken while it was made" % name)
        os.fchown(fd, entry.pw_uid, entry.pw_gid)
        st = os.fstat(fd)
        git_guard.bind_here(libc, fd, True)
    finally:
        os.close(fd)
    there = os.stat(name, dir_fd=code_fd, follow_symlinks=False)
    if (there.st_dev, there.st_ino) != (st.st_dev, st.st_ino):
        raise OSError("~/code/%s was taken while it was made" % name)
    return st


def release(libc, entry, name, held_st):
    """The reserved name given back: its empty folder removed by the user, where the binds do not
    stand in the way (which ends them), when it is still the one made for the call."""
    def work():
        home_fd = os.open(base.SESSION_HOME, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            code_fd = open_nofollow(git_binds.CODE_FOLDER, home_fd)
        finally:
            os.close(home_fd)
        try:
            st = os.stat(name, dir_fd=code_fd, follow_symlinks=False)
            if (st.st_dev, st.st_ino) == (held_st.st_dev, held_st.st_ino):
                os.rmdir(name, dir_fd=code_fd)
            return 0
        finally:
            os.close(code_fd)
    return as_user_apart(libc, entry, work)


def put_in_place(libc, entry, stage_st, own, own_st, name, held_st=None):
    """The project renamed from its own folder into the code folder, by the user, never over
    anything there; where the call holds the name (`held_st`), exchanged with the empty folder
    that held it, which no task could have touched. Answers the exit code of the user's rename."""
    def work():
        code_fd, own_fd = walk_to_own(stage_st, own, own_st)
        try:
            flags = RENAME_NOREPLACE if held_st is None else RENAME_EXCHANGE
            if libc.renameat2(own_fd, os.fsencode(name), code_fd, os.fsencode(name), flags) != 0:
                e = ctypes.get_errno()
                sys.stderr.write("exists\n" if e == 17 else "the new project cannot be put in place: %s\n" % os.strerror(e))
                return 1
            if held_st is not None:
                back = os.stat(name, dir_fd=own_fd, follow_symlinks=False)
                if (back.st_dev, back.st_ino) != (held_st.st_dev, held_st.st_ino):
                    libc.renameat2(own_fd, os.fsencode(name), code_fd, os.fsencode(name), RENAME_EXCHANGE)
                    sys.stderr.write("~/code/%s was not the folder that held the name, so the new project was not put "
                                     "in place\n" % name)
                    return 1
            return 0
        finally:
            os.close(code_fd)
            os.close(own_fd)
    return as_user_apart(libc, entry, work)


def remove_own(libc, entry, stage_fd, stage_st, own, own_st):
    """What the call left in its own folder removed by the user, then the folder itself."""
    def work():
        code_fd, own_fd = walk_to_own(stage_st, own, own_st)
        os.close(code_fd)
        try:
            where = "/proc/self/fd/%d" % own_fd
            for n in os.listdir(where):
                subprocess.run(["/bin/rm", "-rf", "--", where + "/" + n], check=False, timeout=600, pass_fds=(own_fd,))
            return 0
        finally:
            os.close(own_fd)
    # The staging folder is root's: nobody else names or writes anything there.
    try:
        os.rmdir(own, dir_fd=stage_fd)
        return
    except OSError:
        pass
    as_user_apart(libc, entry, work)
    try:
        os.rmdir(own, dir_fd=stage_fd)
    except OSError:
        pass


def bound(home_fd, table, project):
    """Whether the staged project's folder and (where it is a repository) its configuration stand
    bound, the configuration read-only."""
    if os.fsencode(base.SESSION_HOME + "/" + project) not in table:
        return False
    found = git_binds.lookup(home_fd, project + "/.git")
    if found is None:
        return True
    os.close(found[0])
    if not stat.S_ISDIR(found[1].st_mode):
        return True
    config = table.get(os.fsencode(base.SESSION_HOME + "/" + project + "/.git/config"))
    return config is not None and config[2]


def staged_main(user, entry, argv, name):
    """"--git-writable" for a call that makes the project `name`: the script runs in the call's own
    folder (VELK_STAGE), the project it made there is bound, then put in place."""
    if not name or name.startswith(".") or "/" in name or len(os.fsencode(name)) > 255:
        sys.stderr.write("not a project name\n")
        return 2
    libc = base.sys_libc()
    try:
        if not (git_guard.daemon_running() and git_guard.guarded()):
            # The guard's first look (every project, the daemon) before anything is made apart.
            done = subprocess.run([sys.executable, "-I", os.path.abspath(sys.argv[0]), "--guard"], stdout=subprocess.PIPE,
                                  check=True, timeout=120)
            # What its first hold set aside of the home's settings is told first, before the script's own output.
            for line in done.stdout.splitlines(True):
                if line.startswith((b"SET-ASIDE ", b"MOVED-ASIDE ")):
                    sys.stdout.buffer.write(line)
            sys.stdout.flush()
        home_fd = os.open(base.SESSION_HOME, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        # A task's link where the projects' folder belongs (left after the guard held) is moved
        # aside, as the guard does, and the folder made afresh below.
        with git_guard.guard_lock():
            failed = git_guard.move_aside_home_places(libc, home_fd)
        if failed:
            raise OSError("; ".join(failed))
        code_fd = code_folder(home_fd)
        stage_fd = stage_folder(code_fd)
        stage_st = os.fstat(stage_fd)
        own, own_st = own_folder(stage_fd, entry)
    except (OSError, subprocess.SubprocessError) as e:
        sys.stderr.write("the new project cannot be made apart: %s\n" % e)
        return 1
    # A clone holds its name from the start: what a task puts there meanwhile cannot take it.
    held_st = None
    if os.environ.get("VELK_STAGE_RESERVE"):
        try:
            held_st = reserve(libc, code_fd, name, entry)
        except FileExistsError:
            sys.stderr.write("exists\n")
            remove_own(libc, entry, stage_fd, stage_st, own, own_st)
            for fd in (stage_fd, code_fd, home_fd):
                os.close(fd)
            return 1
        except OSError as e:
            sys.stderr.write("the new project's name cannot be held: %s\n" % e)
            remove_own(libc, entry, stage_fd, stage_st, own, own_st)
            for fd in (stage_fd, code_fd, home_fd):
                os.close(fd)
            return 1
    placed = False
    path = "%s/%s/%s/%s" % (base.SESSION_HOME, git_binds.CODE_FOLDER, STAGE_FOLDER, own)
    project = "%s/%s/%s/%s" % (git_binds.CODE_FOLDER, STAGE_FOLDER, own, name)
    try:
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                extra = {"VELK_STAGE": path}
                if held_st is not None:
                    extra["VELK_NAME_HELD"] = "1"
                code = git_guard.run_writable(user, entry, argv, extra)
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        code = os.waitstatus_to_exitcode(status)
        # Looked at through the folder made for the call, wherever a task may have moved it.
        own_fd = open_nofollow(own, stage_fd)
        try:
            made = os.lstat(os.fsencode(name), dir_fd=own_fd)
        except FileNotFoundError:
            made = None
        finally:
            os.close(own_fd)
        if code != 0 or made is None:
            return code  # nothing made (a folder that was there already, a failed clone)
        found = git_binds.lookup(home_fd, project)
        if found is not None:
            os.close(found[0])
        if found is None or (found[1].st_dev, found[1].st_ino) != (made.st_dev, made.st_ino):
            sys.stderr.write("the staging folder was moved, so the new project was not put in place\n")
            return 1
        with git_guard.guard_lock():
            failures = []
            git_guard.guard_projects(libc, home_fd, [project], True, failures, apart=True)
            if failures or not bound(home_fd, git_guard.mount_table(), project):
                sys.stderr.write("the new project's git settings cannot be kept read-only, so it was not put in place%s\n"
                                 % (": " + "; ".join(failures[:4]) if failures else ""))
                return 1
        if put_in_place(libc, entry, stage_st, own, own_st, name, held_st) != 0:
            return 1
        placed = True
        with git_guard.guard_lock():
            git_guard.remember_projects([git_binds.CODE_FOLDER + "/" + name])
        return 0
    finally:
        if held_st is not None and not placed:
            release(libc, entry, name, held_st)
        remove_own(libc, entry, stage_fd, stage_st, own, own_st)
        for fd in (stage_fd, code_fd, home_fd):
            os.close(fd)
