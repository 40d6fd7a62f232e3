"""The program's own window under Xvfb, without a driver: its title, size and icon, the
exit status when the user closes it, the abnormal end when its web process dies, and a
second start beside a running one."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from support import DEDERU, env_with  # noqa: E402
from x11 import Display, start_xvfb  # noqa: E402

TITLE = "Tarvolin Dederu"


def children_named(pid, name):
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid and comm.startswith(name):
            found.append(int(entry.name))
    return found


class OwnDisplayTestCase(unittest.TestCase):
    """A test case with an Xvfb screen of its own that looks managed by a window manager."""

    @classmethod
    def setUpClass(cls):
        # Class clean-ups run also when a later step here fails, so no screen is left.
        cls.xvfb, cls.display_name, cls.xvfb_pipe = start_xvfb()
        cls.addClassCleanup(os.close, cls.xvfb_pipe)
        cls.addClassCleanup(cls.xvfb.wait)
        cls.addClassCleanup(cls.xvfb.terminate)
        cls.display = Display(cls.display_name)
        cls.addClassCleanup(cls.display.close)
        cls.display.announce_window_manager(["_NET_WM_ICON", "_NET_WM_NAME"])

    def start_program(self, data_dir):
        """The program on this screen with its settings below `data_dir`, without a session
        bus; started in that folder, so an abnormal end leaves any core file there."""
        env = env_with(DISPLAY=self.display_name, XDG_DATA_HOME=data_dir,
                       DBUS_SESSION_BUS_ADDRESS=None, WAYLAND_DISPLAY=None, TARVOLIN_AUTOMATION=None)
        self.proc = subprocess.Popen([str(DEDERU)], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, cwd=data_dir)
        self.addCleanup(self.stop_program)

    def stop_program(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate(timeout=30)


class WindowLifecycleTest(OwnDisplayTestCase):
    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.addCleanup(self.data.cleanup)
        history = Path(self.data.name) / "history"
        history.mkdir()
        self.old_file = history / "old.zip"
        self.old_file.write_bytes(b"old")
        past = time.time() - 40 * 86400
        os.utime(self.old_file, (past, past))
        settings = Path(self.data.name) / "TarvolinRiravu"
        settings.mkdir()
        (settings / "config.json").write_text(
            json.dumps({"historyDir": str(history), "historyDays": 30}))
        self.start_program(self.data.name)

    def wait_for_window(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            window = self.display.find_window(TITLE)
            if window is not None:
                return window
            self.assertIsNone(self.proc.poll(), "the program ended before showing its window")
            time.sleep(0.1)
        self.fail("the window did not appear")

    def wait_for_page(self):
        """Waits until the page runs: its start-up clean-up removes an old file."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.old_file.exists():
            self.assertIsNone(self.proc.poll(), "the program ended before its page ran")
            time.sleep(0.1)
        self.assertFalse(self.old_file.exists(), "the page did not run its start-up clean-up")

    def wait_for_web_process(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            found = children_named(self.proc.pid, "WebKitWebProces")
            if found:
                return found[0]
            time.sleep(0.1)
        self.fail("no web process started")

    def test_window_has_its_title_size_and_icon(self):
        window = self.wait_for_window()
        # The toolkit sets the remaining properties after the title; by the time the
        # page runs, all of them are there.
        self.wait_for_page()
        self.assertEqual(self.display.size(window), (960, 680))
        sizes = self.display.icon_sizes(window)
        for size in (16, 32, 48, 256):
            self.assertIn((size, size), sizes)

    def test_closing_the_window_ends_the_program_with_status_0(self):
        window = self.wait_for_window()
        self.wait_for_page()
        self.display.request_close(window)
        out, err = self.proc.communicate(timeout=30)
        self.assertEqual(self.proc.returncode, 0, err)
        self.assertEqual(out, "")
        self.assertNotIn("error while running the application", err)

    def test_a_dead_web_process_ends_the_program_abnormally_with_the_reason(self):
        self.wait_for_window()
        self.wait_for_page()
        os.kill(self.wait_for_web_process(), signal.SIGKILL)
        _, err = self.proc.communicate(timeout=30)
        self.assertEqual(self.proc.returncode, -signal.SIGABRT, err)
        self.assertIn("error while running the application: the web view's process crashed", err)


class CloseWhileBusyTest(OwnDisplayTestCase):
    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.addCleanup(self.data.cleanup)
        # A settings file that is a pipe held open here and never written to: the page's
        # first command, get_config, waits on it for as long as the program runs.
        settings = Path(self.data.name) / "TarvolinRiravu"
        settings.mkdir()
        self.pipe = settings / "config.json"
        os.mkfifo(self.pipe)
        writer = os.open(self.pipe, os.O_RDWR)
        self.addCleanup(os.close, writer)
        self.start_program(self.data.name)

    def command_is_waiting(self):
        """True once the program has the pipe open."""
        fds = Path("/proc") / str(self.proc.pid) / "fd"
        for fd in fds.iterdir():
            try:
                if os.readlink(fd) == str(self.pipe):
                    return True
            except OSError:
                continue
        return False

    def test_closing_the_window_while_a_command_runs_ends_the_program_with_status_0(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not self.command_is_waiting():
            self.assertIsNone(self.proc.poll(), "the program ended before its page called it")
            time.sleep(0.1)
        self.assertTrue(self.command_is_waiting(), "the page's first command did not start")
        window = self.display.find_window(TITLE)
        self.assertIsNotNone(window)
        self.display.request_close(window)
        out, err = self.proc.communicate(timeout=30)
        self.assertEqual(self.proc.returncode, 0, err)
        self.assertEqual(out, "")
        self.assertNotIn("error while running the application", err)


@unittest.skipUnless(shutil.which("dbus-daemon"), "needs dbus-daemon for a session bus")
class SecondStartTest(OwnDisplayTestCase):
    """On a desktop with a session bus, where toolkits look for a running instance."""

    def setUp(self):
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--print-address=1"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.stop_bus)
        address = self.bus.stdout.readline().strip()
        self.assertTrue(address, "the session bus did not start")
        self.data = tempfile.TemporaryDirectory()
        self.addCleanup(self.data.cleanup)
        self.env = env_with(DISPLAY=self.display_name, XDG_DATA_HOME=self.data.name,
                            DBUS_SESSION_BUS_ADDRESS=address, WAYLAND_DISPLAY=None,
                            TARVOLIN_AUTOMATION=None, NO_AT_BRIDGE="1")
        self.procs = []

    def stop_bus(self):
        self.bus.terminate()
        self.bus.communicate(timeout=30)

    def start(self, *args):
        proc = subprocess.Popen([str(DEDERU), *args], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, cwd=self.data.name)
        self.procs.append(proc)
        self.addCleanup(self.stop, proc)
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=30)

    def wait_for_windows(self, count):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            windows = self.display.windows_titled(TITLE)
            if len(windows) >= count:
                return windows
            for proc in self.procs:
                self.assertIsNone(proc.poll(), f"{proc.args} ended without a window of its own")
            time.sleep(0.1)
        self.fail(f"{count} windows did not appear")

    def test_a_second_start_opens_its_own_window_and_each_ends_when_its_window_closes(self):
        first = self.start()
        self.wait_for_windows(1)
        second = self.start("--gui", "--studyuid", "1.2.3")
        windows = self.wait_for_windows(2)
        self.assertEqual(len(windows), 2)
        for window in windows:
            self.display.request_close(window)
        for proc in (first, second):
            _, err = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 0, err)


if __name__ == "__main__":
    unittest.main()
