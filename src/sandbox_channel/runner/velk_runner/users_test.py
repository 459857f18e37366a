# How a user's script starts: an environment built from scratch, and a shell that switches to the
# user only through the programs named by absolute path.
import os
import pwd
import unittest

from velk_runner import base, users


class Plan(unittest.TestCase):
    def test_the_environment_is_built_from_scratch(self):
        entry = pwd.getpwuid(os.geteuid())
        env = users.user_env(entry.pw_name, entry)
        self.assertEqual(env["HOME"], entry.pw_dir)
        self.assertEqual(env["PATH"], base.PATH)
        self.assertNotIn("PYTHONPATH", env)
        os.environ["VELK_TEST_SECRET"] = "x"
        try:
            argv, env, _ = users.shell_plan(entry.pw_name, entry, {"TOKEN": "t"}, "command")
        finally:
            del os.environ["VELK_TEST_SECRET"]
        self.assertEqual(argv, ["/bin/sh", "-s"])
        self.assertEqual(env["TOKEN"], "t")
        self.assertNotIn("VELK_TEST_SECRET", env)

    def test_a_variable_never_overrides_the_users_own(self):
        entry = pwd.getpwuid(os.geteuid())
        _, env, _ = users.shell_plan(entry.pw_name, entry, {"HOME": "/tmp/elsewhere"}, "command")
        self.assertEqual(env["HOME"], entry.pw_dir)

    def test_the_programs_root_starts_are_named_by_absolute_path(self):
        self.assertTrue(base.SETPRIV is None or base.SETPRIV.startswith("/"))
        self.assertTrue(base.CONFINE.startswith("/"))

    def test_root_finds_its_programs_only_in_folders_no_task_can_write(self):
        # /usr/local and the games' folders may be a task's where a flaw gave them away.
        self.assertEqual(base.SETPRIV, "/usr/bin/setpriv" if os.path.exists("/usr/bin/setpriv") else None)
        self.assertEqual(base.UNSHARE, "/usr/bin/unshare")
        for folder in base.ROOT_PATH.split(":"):
            self.assertNotIn("local", folder)
            self.assertNotIn("games", folder)


if __name__ == "__main__":
    unittest.main()
