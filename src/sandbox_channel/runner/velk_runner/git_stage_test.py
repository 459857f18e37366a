# Where the window makes a project apart: the staging folder only where it is root's own and not
# to be listed, a project name that stays one folder, and a pin of a project made apart that
# never reaches above it.
import contextlib
import io
import os
import tempfile
import unittest

from velk_runner import git_binds, git_stage


class StagingFolder(unittest.TestCase):
    def test_a_folder_or_link_of_someone_else_in_its_place_is_refused(self):
        with tempfile.TemporaryDirectory() as code:
            fd = os.open(code, os.O_PATH | os.O_DIRECTORY)
            try:
                os.makedirs(code + "/elsewhere")
                os.symlink(code + "/elsewhere", code + "/" + git_stage.STAGE_FOLDER)
                with self.assertRaises(OSError):
                    git_stage.stage_folder(fd)
                os.unlink(code + "/" + git_stage.STAGE_FOLDER)
                if os.geteuid() != 0:
                    # Made by this user, not root: never taken for the sandbox's own.
                    with self.assertRaisesRegex(OSError, "not the sandbox's own"):
                        git_stage.stage_folder(fd)
                    self.assertTrue(os.path.isdir(code + "/" + git_stage.STAGE_FOLDER))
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
