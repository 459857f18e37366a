# What a program the host starts in a container may ask for: anything malformed is refused.
import unittest

from velk_runner import attach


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


if __name__ == "__main__":
    unittest.main()
