"""The command line as a user meets it: usage errors, version, help, mode choice."""

import json
import subprocess
import tempfile
import unittest

from support import DEDERU, INVOKE, env_with


def run_dederu(*args, env=None):
    return subprocess.run([str(DEDERU), *args], capture_output=True, text=True, timeout=30, env=env)


class CommandLineTest(unittest.TestCase):
    def test_usage_errors_exit_with_status_2_and_print_usage_on_stderr(self):
        cases = [
            ["--bogus"],
            ["--url"],
            ["--gui", "--gui"],
            ["--url", "http://a", "--url", "http://b"],
            ["--email", "a@b.de", "--email", "c@d.de"],
            ["--studyuid", "1.2", "stray"],
        ]
        for args in cases:
            with self.subTest(args=args):
                proc = run_dederu(*args)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(proc.stdout, "")
                self.assertIn("Usage: tarvolin-dederu", proc.stderr)

    def test_version_and_help_exit_0_on_stdout(self):
        for flag in ("-V", "--version"):
            with self.subTest(flag=flag):
                proc = run_dederu(flag)
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(proc.stdout, "tarvolin-dederu 0.1.0\n")
        proc = run_dederu("--help")
        self.assertEqual(proc.returncode, 0)
        self.assertIn("Orvandel Desktop", proc.stdout)

    def test_studyuid_without_credentials_is_headless_and_exits_1(self):
        with tempfile.TemporaryDirectory() as data:
            proc = run_dederu("--studyuid", "1.2.3", env=env_with(XDG_DATA_HOME=data, DISPLAY=None))
            self.assertEqual(proc.returncode, 1)
            self.assertEqual(proc.stdout, "")
            self.assertEqual(proc.stderr, "Error: --email and --password are required for headless mode.\n")


class InvokeTest(unittest.TestCase):
    def test_prints_one_json_line_for_success_and_for_failure(self):
        proc = subprocess.run([str(INVOKE), "no_such_command", "{}"], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stdout, '{"ok":false,"error":"command no_such_command not found"}\n')
        proc = subprocess.run([str(INVOKE), "get_launch_args"], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(json.loads(proc.stdout), {"ok": True, "value": {"studyuid": None}})

    def test_reads_arguments_from_stdin_with_a_dash(self):
        big = {"dir": "/nonexistent/" + "x" * 200_000, "days": 1}
        proc = subprocess.run([str(INVOKE), "cleanup_old_files", "-"], input=json.dumps(big),
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(json.loads(proc.stdout), {"ok": True, "value": 0})

    def test_unusable_own_arguments_exit_2(self):
        for argv in ([], ["get_config", "not json"], ["get_config", "[1]"], ["a", "{}", "extra"]):
            with self.subTest(argv=argv):
                proc = subprocess.run([str(INVOKE), *argv], capture_output=True, text=True)
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stdout, "")


if __name__ == "__main__":
    unittest.main()
