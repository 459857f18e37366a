# The places of the desktop session's settings, walked from the home without following a link and
# made where missing, owned like their folder.
import os
import stat
import tempfile
import unittest

from velk_runner import session


class OpenInHome(unittest.TestCase):
    def test_missing_parts_are_made_and_a_link_is_refused(self):
        with tempfile.TemporaryDirectory() as home:
            fd = os.open(home, os.O_PATH | os.O_DIRECTORY)
            try:
                made = session.open_in_home(fd, ".config/autostart/", True)
                self.assertTrue(stat.S_ISDIR(os.fstat(made).st_mode))
                os.close(made)
                made = session.open_in_home(fd, ".config/mimeapps.list", True)
                self.assertTrue(stat.S_ISREG(os.fstat(made).st_mode))
                os.close(made)
                os.makedirs(home + "/elsewhere")
                os.symlink(home + "/elsewhere", home + "/.cache")
                with self.assertRaises(OSError):
                    session.open_in_home(fd, ".cache/sessions/", True)
                self.assertEqual(os.listdir(home + "/elsewhere"), [])
                with self.assertRaises(FileNotFoundError):
                    session.open_in_home(fd, ".local/share/", False)
            finally:
                os.close(fd)

    def test_what_is_made_is_owned_like_its_folder_and_a_link_on_the_way_makes_nothing(self):
        with tempfile.TemporaryDirectory() as top:
            os.makedirs(top + "/home")
            os.makedirs(top + "/elsewhere")
            if os.geteuid() == 0:
                os.chown(top + "/home", 31337, 31337)
            os.symlink(top + "/elsewhere", top + "/home/.config")
            fd = os.open(top + "/home", os.O_PATH | os.O_DIRECTORY)
            try:
                with self.assertRaises(OSError):
                    session.open_in_home(fd, ".config/autostart/", True)
                os.close(session.open_in_home(fd, ".local/share/applications/mimeapps.list", True))
            finally:
                os.close(fd)
            self.assertEqual(os.listdir(top + "/elsewhere"), [])
            owner = os.lstat(top + "/home").st_uid
            for path in (".local", ".local/share", ".local/share/applications", ".local/share/applications/mimeapps.list"):
                self.assertEqual(os.lstat(top + "/home/" + path).st_uid, owner, path)

    def test_every_settings_place_lies_below_a_parent_bound_on_itself(self):
        for place in session.SESSION_SETTINGS:
            with self.subTest(place=place):
                self.assertTrue(any(place.startswith(p) for p in session.SESSION_PARENTS))


if __name__ == "__main__":
    unittest.main()
