#!/usr/bin/python3
"""The runner package's check on the real package and on small packages made here."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "runner_package_check.py")
RUNNER = os.path.join(HERE, "..", "runner")


def package_files(folder):
    modules = sorted(f for f in os.listdir(os.path.join(folder, "velk_runner"))
                     if f.endswith(".py") and not f.endswith("_test.py"))
    return ["__main__.py"] + ["velk_runner/" + f for f in modules]


def run_check(folder, files):
    return subprocess.run([sys.executable, "-I", CHECK, folder] + files, capture_output=True, text=True)


def make_package(folder, modules):
    os.makedirs(os.path.join(folder, "velk_runner"))
    with open(os.path.join(folder, "__main__.py"), "w") as f:
        f.write("from velk_runner import top\ntop.main()\n")
    for name, text in modules.items():
        with open(os.path.join(folder, "velk_runner", name + ".py"), "w") as f:
            f.write(text)


class RunnerPackageCheck(unittest.TestCase):
    def test_the_real_package_is_whole_and_points_one_way(self):
        run = run_check(RUNNER, package_files(RUNNER))
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_a_module_left_off_the_zip_is_named(self):
        files = package_files(RUNNER)
        for left in ("velk_runner/jobs.py", "velk_runner/base.py", "velk_runner/git_stage.py"):
            with self.subTest(left=left):
                run = run_check(RUNNER, [f for f in files if f != left])
                self.assertEqual(run.returncode, 1)
                self.assertIn(f"the runner's zip lacks {left}", run.stderr)

    def test_a_cycle_is_named_also_through_an_import_inside_a_function(self):
        with tempfile.TemporaryDirectory() as folder:
            make_package(folder, {
                "__init__": "",
                "base": "X = 1\n",
                "top": "from . import a, base\n",
                "a": "from . import base, b\n",
                "b": "import os\n\ndef later():\n    from . import a\n    return a\n",
            })
            run = run_check(folder, package_files(folder))
            self.assertEqual(run.returncode, 1)
            self.assertIn("cycle: a -> b -> a", run.stderr)

    def test_a_package_without_cycles_passes(self):
        with tempfile.TemporaryDirectory() as folder:
            make_package(folder, {"__init__": "", "base": "", "top": "from . import a, base\n",
                                  "a": "from .base import *\nimport velk_runner.base\n"})
            run = run_check(folder, package_files(folder))
            self.assertEqual(run.returncode, 0, run.stderr)


if __name__ == "__main__":
    unittest.main()
