# The guard's readings: git's configuration text, the places it walks without following a link,
# and which files are a project's own code (left writable) or its settings (bound read-only).
import os
import tempfile
import unittest

from velk_runner import git_binds, git_guard


class ConfigText(unittest.TestCase):
    def test_keys_and_values_as_git_reads_them(self):
        text = (b'[core]\n\tHooksPath = .husky ; a comment\n[Filter "X.y"]\n\tclean = "./tools/clean.sh" --x\n'
                b'[alias]\n\tst = !sh -c \\\n  "touch x"\n[include] path = inc # tail\n\tbare\n')
        self.assertEqual(git_binds.config_entries(text), [
            (b"core.hookspath", b".husky"), (b"filter.X.y.clean", b"./tools/clean.sh --x"),
            (b"alias.st", b'!sh -c   touch x'), (b"include.path", b"inc"), (b"include.bare", b"true")])

    def test_a_covered_or_stacked_mount_is_not_seen(self):
        lines = [
            b"1 0 8:1 / / rw shared:1 - ext4 /dev/sda1 rw",
            b"2 1 8:1 /home /home rw shared:2 - ext4 /dev/sda1 rw",
            # a read-only bind of the hooks, then a bind of the project folder over the place above it
            b"3 2 8:1 /velk/code/p/.git/hooks /home/velk/code/p/.git/hooks ro shared:3 - ext4 /dev/sda1 rw",
            b"4 2 8:1 /velk/code/p /home/velk/code/p rw shared:4 - ext4 /dev/sda1 rw",
            # a read-only bind made after the project folder's: below it, so it is seen
            b"5 4 8:1 /velk/code/p/.git/config /home/velk/code/p/.git/config ro shared:5 - ext4 /dev/sda1 rw",
            # two stacked at one place: the upper one stands
            b"6 2 8:1 /velk/code/q /home/velk/code/q rw shared:6 - ext4 /dev/sda1 rw",
            b"7 6 8:1 /velk/code/q /home/velk/code/q ro shared:7 - ext4 /dev/sda1 rw",
            b"8 6 8:1 /velk/code/q/x /home/velk/code/q/x ro shared:8 - ext4 /dev/sda1 rw",
            b"9 2 8:1 /velk/a\\040b /home/velk/a\\040b ro - ext4 /dev/sda1 rw",
        ]
        table = git_guard.parse_mountinfo(b"\n".join(lines) + b"\n")
        self.assertNotIn(b"/home/velk/code/p/.git/hooks", table)
        self.assertEqual(table[b"/home/velk/code/p"][0], 4)
        self.assertEqual(table[b"/home/velk/code/p/.git/config"], (5, [b"shared:5"], True))
        self.assertEqual(table[b"/home/velk/code/q"][0], 7)
        self.assertNotIn(b"/home/velk/code/q/x", table)
        self.assertTrue(table[b"/home/velk/a b"][2])
        self.assertEqual(table[b"/"][0], 1)
        self.assertEqual(table[b"/home"][0], 2)

    def test_a_file_is_read_only_by_its_own_bind_or_the_nearest_mount_above_it(self):
        table = git_guard.parse_mountinfo(b"\n".join([
            b"1 0 8:1 / / rw shared:1 - ext4 /dev/sda1 rw",
            b"2 1 8:1 /velk/code/p/.git /home/velk/code/p/.git rw shared:2 - ext4 /dev/sda1 rw",
            b"3 2 8:1 /velk/code/p/.git/config /home/velk/code/p/.git/config ro shared:3 - ext4 /dev/sda1 rw",
            b"4 1 8:1 /velk/.config/git /home/velk/.config/git ro shared:4 - ext4 /dev/sda1 rw",
        ]) + b"\n")
        for path, read_only in [
            (b"/home/velk/code/p/.git/config", True),        # its own bind
            (b"/home/velk/code/p/.git/HEAD", False),         # the writable .git above it
            (b"/home/velk/code/p/.git/config.lock", False),  # a new file beside a bound one
            (b"/home/velk/.config/git/config", True),        # the read-only folder above it
            (b"/home/velk/code/q/.git/config", False),       # only the root above it
        ]:
            self.assertEqual(git_guard.read_only_here(table, path), read_only, path)
        # A config renamed over its bind in another namespace: the bind is gone, the file writable.
        del table[b"/home/velk/code/p/.git/config"]
        self.assertFalse(git_guard.read_only_here(table, b"/home/velk/code/p/.git/config"))

    def test_mount_paths_come_back_unescaped(self):
        self.assertEqual(git_guard.unescape_mount_path(b"/home/velk/code/a\\040b\\011c"), b"/home/velk/code/a b\tc")


class Places(unittest.TestCase):
    def test_the_trees_own_files_and_the_settings(self):
        for relative, own in (("code/p/.husky/pre-commit", True), ("code/p/tools/clean.sh", True),
                              ("code/p/sub/deep/hook", True), ("code/p/.git/hooks/pre-commit", False),
                              ("code/p/sub/.git/config", False), ("code/p", False), (".local/bin/hook", False),
                              (".config/git/config", False), ("elsewhere/code/p/x", False)):
            with self.subTest(relative=relative):
                self.assertEqual(git_binds.in_a_tree(relative), own)

    def test_only_a_folder_right_below_the_code_folder_is_a_project(self):
        for path, name in (("/home/velk/code/web", "code/web"), ("code/web/", "code/web"), ("/home/velk/code", None),
                           ("code/web/sub", None), ("code/..", None), ("/tmp/code/web", None)):
            with self.subTest(path=path):
                self.assertEqual(git_guard.project_name(path.encode().hex()), name)
        self.assertIsNone(git_guard.project_name("zz"))

    def test_a_link_on_the_way_is_never_followed(self):
        with tempfile.TemporaryDirectory() as home:
            os.makedirs(home + "/code/p/.git")
            with open(home + "/code/p/.git/config", "wb") as f:
                f.write(b"[core]\n")
            os.makedirs(home + "/elsewhere")
            with open(home + "/elsewhere/config", "wb") as f:
                f.write(b"[evil]\n")
            os.symlink(home + "/elsewhere", home + "/code/q")
            os.symlink(home + "/elsewhere/config", home + "/code/p/.git/linked")
            fd = os.open(home, os.O_PATH | os.O_DIRECTORY)
            try:
                self.assertEqual(git_binds.read_small(fd, "code/p/.git/config"), b"[core]\n")
                self.assertIsNone(git_binds.read_small(fd, "code/q/config"))
                self.assertIsNone(git_binds.read_small(fd, "code/p/.git/linked"))
                self.assertIsNone(git_binds.lookup(fd, "code/p/.git/config/x"))
            finally:
                os.close(fd)


class HomeSettingsBeforeTheGuard(unittest.TestCase):
    def test_what_was_there_before_the_first_hold_is_set_aside_once(self):
        from velk_runner import base
        libc = base.sys_libc()
        with tempfile.TemporaryDirectory() as home:
            os.makedirs(home + "/.config/git")
            with open(home + "/.gitconfig", "wb") as f:
                f.write(b"[core]\n\taskPass = ./x\n")
            with open(home + "/.config/git/config", "wb") as f:
                f.write(b"[credential]\n\thelper = !x\n")
            os.makedirs(home + "/elsewhere")
            fd = os.open(home, os.O_PATH | os.O_DIRECTORY)
            try:
                moved, failed = git_guard.set_aside_untrusted(libc, fd)
                self.assertEqual(failed, [])
                self.assertEqual([os.path.basename(f) for f, _ in moved], [".gitconfig", "config"])
                for file, copy in moved:
                    self.assertTrue(file.startswith(base.SESSION_HOME + "/"))
                    self.assertEqual(os.path.dirname(file), os.path.dirname(copy))
                    self.assertIn(".set-aside-", copy)
                self.assertFalse(os.path.exists(home + "/.gitconfig"))
                asides = [n for n in os.listdir(home) if n.startswith(".gitconfig.set-aside-")]
                self.assertEqual(len(asides), 1)
                with open(home + "/" + asides[0], "rb") as f:
                    self.assertEqual(f.read(), b"[core]\n\taskPass = ./x\n")
                # An empty file holds nothing to distrust; a link is never followed nor moved.
                open(home + "/.gitconfig", "wb").close()
                os.rename(home + "/.config/git", home + "/elsewhere/git")
                os.symlink(home + "/elsewhere/git", home + "/.config/git")
                with open(home + "/elsewhere/git/config", "wb") as f:
                    f.write(b"[core]\n")
                self.assertEqual(git_guard.set_aside_untrusted(libc, fd), ([], []))
                self.assertTrue(os.path.exists(home + "/elsewhere/git/config"))
                # Once the guard held them, what is there is the user's.
                with open(home + "/.gitconfig", "wb") as f:
                    f.write(b"[user]\n\tname = Me\n")
                git_guard.mark_held(fd)
                self.assertTrue(git_guard.home_held(fd))
                self.assertEqual(git_guard.set_aside_untrusted(libc, fd), ([], []))
                self.assertTrue(os.path.exists(home + "/.gitconfig"))
            finally:
                os.close(fd)


if __name__ == "__main__":
    unittest.main()


class WhatATaskLeftInTheGuardsWay(unittest.TestCase):
    def test_links_and_entries_of_the_wrong_kind_are_moved_aside_and_the_rest_stays(self):
        import contextlib
        import io
        from velk_runner import base
        with tempfile.TemporaryDirectory() as home:
            os.makedirs(home + "/workspace")
            os.symlink(home + "/workspace", home + "/code")   # a link where the projects' folder belongs
            os.makedirs(home + "/.config/other")              # a real folder: stays
            os.symlink(home + "/workspace", home + "/.config/git")
            os.mkfifo(home + "/.gitconfig")                   # no plain file where git reads one
            fd = os.open(home, os.O_PATH | os.O_DIRECTORY)
            try:
                with contextlib.redirect_stdout(io.StringIO()) as said:
                    self.assertEqual(git_guard.move_aside_home_places(base.sys_libc(), fd), [])
                    # Looked at again: nothing more is in the way, nothing more is moved.
                    self.assertEqual(git_guard.move_aside_home_places(base.sys_libc(), fd), [])
            finally:
                os.close(fd)
            for folder, name in (("", "code"), (".config/", "git"), ("", ".gitconfig")):
                left = [n for n in os.listdir(home + "/" + folder) if n.startswith(name + ".moved-by-velk-")]
                self.assertEqual(len(left), 1, (name, os.listdir(home + "/" + folder)))
                self.assertFalse(os.path.lexists(home + "/" + folder + name))
                self.assertIn("%s/%s%s\t%s/%s%s\n" % (base.SESSION_HOME, folder, name, base.SESSION_HOME, folder, left[0]),
                              said.getvalue())
            self.assertEqual(said.getvalue().count("MOVED-ASIDE "), 3)
            self.assertEqual(os.readlink(home + "/" + [n for n in os.listdir(home) if n.startswith("code.")][0]),
                             home + "/workspace")
            self.assertTrue(os.path.isdir(home + "/.config/other"))
            self.assertEqual(os.listdir(home + "/workspace"), [])
