# What the guard's complete look makes where git would read something missing: made through the
# folders walked from the home without following a link, owned like the folder it is made in, and
# refused (the guard then does not claim it kept) where a task left a link or a file of its own on
# the way. Root would otherwise make the sandbox user's entries in whatever folder a link names.
import os
import shutil
import stat
import tempfile
import unittest

from velk_runner import base, git_binds, git_guard

USER = 31337  # the sandbox user, where the tests run as root and can give the home to another user


def tree_of(top):
    """Every entry below `top` with its owner and kind, links not followed."""
    out = {}
    for folder, names, files in os.walk(top):
        for name in names + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            out[os.path.relpath(path, top)] = (st.st_uid, stat.S_IFMT(st.st_mode))
    st = os.lstat(top)
    out["."] = (st.st_uid, stat.S_IFMT(st.st_mode))
    return out


class FakeLibc:
    """Binds that always succeed: the walk's refusals are what is looked at."""

    def syscall(self, number, *args):
        return os.open("/dev/null", os.O_RDONLY) if number == base.SYS_OPEN_TREE else 0


class CompleteLook(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.home = self.top + "/home"
        self.elsewhere = self.top + "/elsewhere"  # a folder of root's outside the home
        os.makedirs(self.home + "/code/p")
        os.makedirs(self.elsewhere + "/kept")
        self.saved_home = base.SESSION_HOME
        base.SESSION_HOME = self.home
        self.fd = os.open(self.home, os.O_PATH | os.O_DIRECTORY)

    def tearDown(self):
        os.close(self.fd)
        base.SESSION_HOME = self.saved_home
        shutil.rmtree(self.top)  # links removed, never followed

    def give_home_away(self):
        """Where the tests run as root, the home becomes another user's: an owner set through a
        link would show outside."""
        if os.geteuid() == 0:
            for folder, names, files in os.walk(self.home):
                for name in [folder] + [os.path.join(folder, n) for n in names + files]:
                    os.lchown(name, USER, USER)
        return os.lstat(self.home).st_uid

    def repository(self, at):
        os.makedirs(at)
        for name in ("HEAD", "config"):
            with open(at + "/" + name, "wb") as f:
                f.write(b"ref: refs/heads/main\n" if name == "HEAD" else b"[core]\n")

    def test_a_plain_repository_and_home_are_completed_owned_like_their_folders(self):
        self.repository(self.home + "/code/p/.git")
        owner = self.give_home_away()
        binds = git_binds.GitBinds(self.fd, "code/p", True)
        binds.collect()
        home = git_binds.GitBinds(self.fd, "", True)
        home.collect_home()
        self.assertEqual(binds.refused + home.refused, [])
        for path, kind in (("code/p/.git/hooks", stat.S_IFDIR), ("code/p/.git/info", stat.S_IFDIR),
                           ("code/p/.git/commondir", stat.S_IFREG), ("code/p/.git/config.worktree", stat.S_IFREG),
                           (".gitconfig", stat.S_IFREG), (".config", stat.S_IFDIR), (".config/git", stat.S_IFDIR)):
            with self.subTest(path=path):
                st = os.lstat(self.home + "/" + path)
                self.assertEqual(stat.S_IFMT(st.st_mode), kind)
                self.assertEqual(st.st_uid, owner)
        with open(self.home + "/code/p/.git/commondir", "rb") as f:
            self.assertEqual(f.read(), b".\n")
        self.assertIn(("code/p/.git/hooks", True), binds.binds)
        self.assertIn((".config/git", True), home.binds)

    def test_a_git_folder_that_is_a_link_gets_nothing_made_through_it(self):
        self.repository(self.elsewhere + "/repo")
        os.symlink(self.elsewhere + "/repo", self.home + "/code/p/.git")
        self.give_home_away()
        before = tree_of(self.elsewhere)
        binds = git_binds.GitBinds(self.fd, "code/p", True)
        binds.collect()
        # The step itself, reached the moment a task put the link in place of the folder.
        binds.complete_settings("code/p/.git", True)
        self.assertEqual(tree_of(self.elsewhere), before)
        self.assertTrue(binds.refused)
        self.assertTrue(all(r == "code/p/.git: a link, not followed" for r in binds.refused), binds.refused)
        self.assertEqual(binds.binds, [("code", False), ("code/p", False)])

    def test_a_parent_that_is_a_link_gets_nothing_made_through_it(self):
        self.repository(self.elsewhere + "/p/.git")
        os.rmdir(self.home + "/code/p")
        os.rmdir(self.home + "/code")
        os.symlink(self.elsewhere, self.home + "/code")
        before = tree_of(self.elsewhere)
        binds = git_binds.GitBinds(self.fd, "code/p", True)
        binds.complete_settings("code/p/.git", True)
        self.assertEqual(tree_of(self.elsewhere), before)
        self.assertEqual(binds.refused, ["code: a link, not followed"])

    def test_a_config_folder_that_is_a_link_gets_nothing_made_through_it(self):
        os.symlink(self.elsewhere, self.home + "/.config")
        self.give_home_away()
        before = tree_of(self.elsewhere)
        home = git_binds.GitBinds(self.fd, "", True)
        home.collect_home()
        self.assertEqual(tree_of(self.elsewhere), before)
        self.assertIn(".config: a link, not followed", home.refused)
        self.assertFalse(any(b[0].startswith(".config") for b in home.binds), home.binds)

    def test_a_file_of_the_tasks_where_a_folder_is_expected_is_refused_and_kept(self):
        with open(self.home + "/.config", "wb") as f:
            f.write(b"the task's\n")
        self.repository(self.home + "/code/p/.git")
        with open(self.home + "/code/p/.git/hooks", "wb") as f:
            f.write(b"the task's hooks\n")
        self.give_home_away()
        home = git_binds.GitBinds(self.fd, "", True)
        home.collect_home()
        binds = git_binds.GitBinds(self.fd, "code/p", True)
        binds.collect()
        self.assertIn(".config: not a folder", home.refused)
        self.assertIn("code/p/.git/hooks: not a folder", binds.refused)
        for path, text in ((".config", b"the task's\n"), ("code/p/.git/hooks", b"the task's hooks\n")):
            with open(self.home + "/" + path, "rb") as f:
                self.assertEqual(f.read(), text)

    def test_the_guard_claims_no_refused_project_kept(self):
        self.repository(self.elsewhere + "/repo")
        os.symlink(self.elsewhere + "/repo", self.home + "/code/p/.git")
        os.makedirs(self.home + "/code/q")
        self.repository(self.home + "/code/q/.git")
        os.symlink(self.elsewhere, self.home + "/.config")
        failures, refused = [], {}
        git_guard.guard_projects(FakeLibc(), self.fd, ["code/p", "code/q"], True, failures, refused)
        self.assertEqual(failures, [])
        self.assertEqual(sorted(refused), ["", "code/p"])
        self.assertEqual(refused["code/p"], ["code/p/.git: a link, not followed"])
        # The daemon's looks make nothing and refuse nothing.
        refused = {}
        git_guard.guard_projects(FakeLibc(), self.fd, ["code/p"], False, [], refused)
        self.assertEqual(refused, {})

    def test_names_are_listed_only_where_no_link_leads(self):
        os.makedirs(self.elsewhere + "/inside")
        os.symlink(self.elsewhere, self.home + "/code/q")
        self.assertEqual(git_binds.names_in(self.fd, "code"), ["p", "q"])
        self.assertEqual(git_binds.names_in(self.fd, "code/q"), [])
        self.assertEqual(git_guard.projects_in(self.fd), ["code/p", "code/q"])


class MakeOwned(unittest.TestCase):
    def test_what_is_made_is_owned_like_its_folder_and_nothing_is_made_over_a_link(self):
        with tempfile.TemporaryDirectory() as top:
            os.makedirs(top + "/home")
            os.makedirs(top + "/elsewhere")
            if os.geteuid() == 0:
                os.chown(top + "/home", USER, USER)
            os.symlink(top + "/elsewhere/x", top + "/home/link")
            fd = os.open(top + "/home", os.O_PATH | os.O_DIRECTORY)
            try:
                base.make_owned(fd, "made", True)
                base.make_owned(fd, "file", False, b"data\n")
                with self.assertRaises(FileExistsError):
                    base.make_owned(fd, "link", False)
                with self.assertRaises(FileExistsError):
                    base.make_owned(fd, "link", True)
            finally:
                os.close(fd)
            owner = os.lstat(top + "/home").st_uid
            self.assertEqual(os.lstat(top + "/home/made").st_uid, owner)
            self.assertEqual(os.lstat(top + "/home/file").st_uid, owner)
            with open(top + "/home/file", "rb") as f:
                self.assertEqual(f.read(), b"data\n")
            self.assertEqual(os.listdir(top + "/elsewhere"), [])


if __name__ == "__main__":
    unittest.main()
