# What a program the host starts in a container may ask for: anything malformed is refused.
import os
import pwd
import unittest

from velk_runner import attach, base


class Plan(unittest.TestCase):
    def test_malformed_requests_are_refused(self):
        for request in ({"user": 0, "argv": ["true"]}, {"user": "root"}, {"user": "root", "argv": []},
                        {"user": "root", "argv": ["a\0b"]}, {"user": "root", "argv": ["true"], "confinement": "none"},
                        {"user": "root", "argv": ["true"], "env": {"A=B": "c"}},
                        {"user": "root", "argv": ["true"], "env": {"A": "c\0"}},
                        {"user": "root", "argv": ["true"], "cwd": 5}):
            with self.subTest(request=request):
                self.assertEqual(attach.attach_plan(request), "bad request\n")

    def test_an_unknown_user_is_named(self):
        self.assertEqual(attach.attach_plan({"user": "no-such-velk-user", "argv": ["true"]}),
                         "getpwnam(no-such-velk-user): no matching entries in passwd\n")

    def test_the_terminals_own_session_starts_from_the_systems_setsid(self):
        # Root starts it for root's own terminal: never one found on a search path.
        user = pwd.getpwuid(os.geteuid()).pw_name
        (argv, _, _), _, _ = attach.attach_plan({"user": user, "argv": ["/bin/sh"], "tty": True})
        self.assertIn(base.SETSID, argv)
        self.assertNotIn("setsid", argv)
        self.assertTrue(base.SETSID.startswith("/usr/bin/"))


if __name__ == "__main__":
    unittest.main()
