# Where the window makes a project apart: the staging folder only where it is root's own and not
# to be listed, a project name that stays one folder, and a pin of a project made apart that
# never reaches above it.
import contextlib
import io
import os
import stat
import tempfile
import unittest

from velk_runner import git_binds, git_stage


class StagingFolder(unittest.TestCase):
    def test_a_link_of_someone_else_in_its_place_is_moved_aside(self):
        with tempfile.TemporaryDirectory() as code:
            fd = os.open(code, os.O_PATH | os.O_DIRECTORY)
            try:
                os.makedirs(code + "/elsewhere")
                os.symlink(code + "/elsewhere", code + "/" + git_stage.STAGE_FOLDER)
                with contextlib.redirect_stdout(io.StringIO()) as said:
                    if os.geteuid() == 0:
                        os.close(git_stage.stage_folder(fd))
                        made = os.lstat(code + "/" + git_stage.STAGE_FOLDER)
                        self.assertTrue(stat.S_ISDIR(made.st_mode))
                        self.assertEqual((made.st_uid, stat.S_IMODE(made.st_mode)), (0, 0o711))
                    else:
                        # Made afresh by this user, not root: never taken for the sandbox's own.
                        with self.assertRaisesRegex(OSError, "not the sandbox's own"):
                            git_stage.stage_folder(fd)
                aside = [n for n in os.listdir(code) if n.startswith(git_stage.STAGE_FOLDER + ".moved-by-velk-")]
                self.assertEqual(len(aside), 1, os.listdir(code))
                # The link itself was moved, as it was; nothing it names was touched.
                self.assertEqual(os.readlink(code + "/" + aside[0]), code + "/elsewhere")
                self.assertEqual(os.listdir(code + "/elsewhere"), [])
                self.assertIn("MOVED-ASIDE ", said.getvalue())
                self.assertIn(aside[0], said.getvalue())
            finally:
                os.close(fd)

    def test_a_name_that_is_not_one_folder_is_refused_before_anything_is_made(self):
        for name in ("", ".hidden", "..", "a/b", "../x", "x" * 256):
            with self.subTest(name=name), contextlib.redirect_stderr(io.StringIO()) as said:
                self.assertEqual(git_stage.staged_main("velk", None, [], name), 2)
                self.assertEqual(said.getvalue(), "not a project name\n")


class PinsOfAProjectMadeApart(unittest.TestCase):
    def test_nothing_above_the_project_is_bound(self):
        with tempfile.TemporaryDirectory() as home:
            project = "code/%s/f00d/p" % git_stage.STAGE_FOLDER
            os.makedirs(home + "/" + project + "/.git")
            with open(home + "/" + project + "/.git/commondir", "wb") as f:
                f.write(b".\n")
            fd = os.open(home, os.O_PATH | os.O_DIRECTORY)
            old = git_binds.base.SESSION_HOME
            git_binds.base.SESSION_HOME = home
            try:
                apart = [b for b, _ in git_binds.GitBinds(fd, project, False, project).collect()]
                usual = [b for b, _ in git_binds.GitBinds(fd, project).collect()]
            finally:
                git_binds.base.SESSION_HOME = old
                os.close(fd)
            above = ("code/" + git_stage.STAGE_FOLDER, "code/%s/f00d" % git_stage.STAGE_FOLDER)
            self.assertEqual([b for b in apart if b in above], [])
            self.assertIn(project + "/.git", apart)
            # The usual pin reaches up to the code folder: why the project made apart needs its own.
            self.assertTrue(set(above) <= set(usual))


if __name__ == "__main__":
    unittest.main()
