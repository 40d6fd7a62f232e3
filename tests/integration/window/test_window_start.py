"""Window mode when the window cannot be shown: the program ends abnormally and says why."""

import resource
import signal
import subprocess
import tempfile
import unittest

from support import DEDERU, env_with


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class WindowStartTest(unittest.TestCase):
    def run_without_display(self, *args):
        with tempfile.TemporaryDirectory() as data:
            env = env_with(DISPLAY=None, WAYLAND_DISPLAY=None, XDG_DATA_HOME=data,
                           TARVOLIN_AUTOMATION=None)
            return subprocess.run([str(DEDERU), *args], capture_output=True, text=True, env=env,
                                  timeout=60, preexec_fn=no_core_dumps)

    def test_window_mode_without_a_display_ends_abnormally_with_the_shells_error(self):
        for args in [(), ("--gui", "--studyuid", "1.2.3"), ("--email", "a@b.c", "--password", "x")]:
            with self.subTest(args=args):
                proc = self.run_without_display(*args)
                self.assertEqual(proc.returncode, -signal.SIGABRT)
                self.assertEqual(proc.stdout, "")
                first_line = proc.stderr.splitlines()[0] if proc.stderr else ""
                self.assertRegex(first_line, r"^error while running the application: \S")


if __name__ == "__main__":
    unittest.main()
