"""The real window as a screen reader on the Linux desktop reads it: the page's tabs, tick
boxes, named buttons and fields, the live region and an alert on the accessibility bus
(AT-SPI), with their roles and names. WebKitGTK exposes the page there itself, so this
is where it may differ from Chromium. The test runs its own Xvfb, its own session bus
and, through that bus, its own accessibility bus."""

import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from support import DEDERU, env_with  # noqa: E402
from support.dicom_data import make_image  # noqa: E402
from x11 import Display, start_xvfb  # noqa: E402

TITLE = "Tarvolin Dederu"
WAIT_S = 30
STUDY_UID = "1.2.826.0.1.3680043.10.9.8"


def start_session_bus(home):
    """A D-Bus session bus of this test, with `home` as home and runtime folder so that
    the accessibility bus it starts on demand puts its socket there; returns the process
    and its address."""
    env = env_with(HOME=home, XDG_RUNTIME_DIR=home, DBUS_SESSION_BUS_ADDRESS=None)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    if not address:
        bus.kill()
        raise RuntimeError("dbus-daemon gave no address")
    return bus, address


def atspi_on(address):
    """The AT-SPI client library, talking to the accessibility bus behind `address`. The
    library finds that bus through the session bus named in the environment when it
    starts, so the address is set before it is loaded."""
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    Atspi.init()
    return Atspi


class Tree:
    """The accessible objects of the program, read afresh on every call."""

    def __init__(self, atspi):
        self.atspi = atspi

    def _app(self):
        desktop = self.atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(index)
            if app is not None and app.get_name() == "tarvolin-dederu":
                return app
        return None

    def all(self):
        """(role name, name, object) of every object below the program, depth first;
        bounded in depth and breadth so a broken tree cannot keep the test going."""
        found = []
        stack = [(self._app(), 0)]
        while stack:
            node, depth = stack.pop()
            if node is None or depth > 40 or len(found) > 5000:
                continue
            try:
                found.append((node.get_role_name(), node.get_name(), node))
                count = min(node.get_child_count(), 500)
                children = [node.get_child_at_index(i) for i in reversed(range(count))]
            except Exception:  # noqa: BLE001 - an object can go away while it is read
                continue
            stack.extend((child, depth + 1) for child in children)
        return found

    def named(self, role):
        return [name for (r, name, _) in self.all() if r == role]

    def find(self, role, name=None):
        for r, n, node in self.all():
            if r == role and (name is None or n == name):
                return node
        return None

    def wait_for(self, role, name=None, text=None):
        """The first object of `role` (and `name`, and text starting with `text`) that
        appears within WAIT_S."""
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            for r, n, node in self.all():
                if r == role and (name is None or n == name) and (text is None or text_of(node).startswith(text)):
                    return node
            time.sleep(0.2)
        raise AssertionError(f"no {role} {name or ''} {text or ''} on the accessibility bus; "
                             f"present: {[(r, n) for (r, n, _) in self.all()]}")


def text_of(node):
    try:
        return node.get_text(0, -1)
    except Exception:  # noqa: BLE001 - an object without text
        return ""


def states_of(node):
    return {state.value_nick for state in node.get_state_set().get_states()}


class WindowAccessibilityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Typed into the page key by key: a path of letters, digits and "/" only.
        cls.home = os.path.join(tempfile.gettempdir(), f"dederua11y{secrets.token_hex(6)}")
        os.mkdir(cls.home, 0o700)
        cls.addClassCleanup(shutil.rmtree, cls.home, ignore_errors=True)
        cls.medium = Path(cls.home) / "medium"
        (cls.medium / "DICOM").mkdir(parents=True)
        for number in (1, 2):
            make_image(str(cls.medium / "DICOM" / f"IM00000{number}"), modality="CT", seed=number,
                       patient_name="Muster^Max", study_uid=STUDY_UID, instance_number=number)

        cls.xvfb, cls.display_name, pipe = start_xvfb()
        cls.addClassCleanup(os.close, pipe)
        cls.addClassCleanup(cls.xvfb.wait)
        cls.addClassCleanup(cls.xvfb.terminate)
        cls.bus, cls.address = start_session_bus(cls.home)
        cls.addClassCleanup(cls.bus.stdout.close)
        cls.addClassCleanup(cls.bus.wait)
        cls.addClassCleanup(cls.bus.terminate)

        env = env_with(DISPLAY=cls.display_name, XDG_DATA_HOME=cls.home, HOME=cls.home, XDG_RUNTIME_DIR=cls.home,
                       DBUS_SESSION_BUS_ADDRESS=cls.address, WAYLAND_DISPLAY=None, TARVOLIN_AUTOMATION=None,
                       NO_AT_BRIDGE=None)
        cls.proc = subprocess.Popen([str(DEDERU)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    cwd=cls.home)
        cls.addClassCleanup(cls.proc.wait, 30)
        cls.addClassCleanup(cls.proc.kill)

        saved_address = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
        cls.addClassCleanup(lambda: os.environ.__setitem__("DBUS_SESSION_BUS_ADDRESS", saved_address)
                            if saved_address is not None else os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None))
        cls.tree = Tree(atspi_on(cls.address))
        cls.display = Display(cls.display_name)
        cls.addClassCleanup(cls.display.close)
        cls.tree.wait_for("page tab", "🔗 DLX-Import")

    def open_tab(self, name):
        tab = self.tree.wait_for("page tab", name)
        tab.do_action(0)
        self.tree.wait_for("scroll pane", name)
        self.assertIn("selected", states_of(self.tree.find("page tab", name)))

    def type_into(self, node, text):
        """Focuses `node` through the accessibility bus and types `text` and Return."""
        node.grab_focus()
        deadline = time.monotonic() + WAIT_S
        while "focused" not in states_of(node) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.display.type_text(self.display.find_window(TITLE), text)

    def test_1_tabs_are_page_tabs_named_by_their_labels_each_naming_its_panel(self):
        lists = [(name, node) for (role, name, node) in self.tree.all() if role == "page tab list"]
        self.assertEqual([name for name, _ in lists], ["Bereiche"])
        tabs = [lists[0][1].get_child_at_index(i) for i in range(lists[0][1].get_child_count())]
        self.assertEqual([(tab.get_role_name(), tab.get_name()) for tab in tabs], [
            ("page tab", "🔗 DLX-Import"),
            ("page tab", "💿 CD / USB"),
            ("page tab", "📤 DICOM-Versand"),
            ("page tab", "⚙ Einstellungen"),
        ])
        self.assertEqual([("selected" in states_of(tab), "focusable" in states_of(tab)) for tab in tabs],
                         [(True, True), (False, True), (False, True), (False, True)])
        # The panel is named by its tab; the page has its one heading of level 1.
        self.assertEqual(self.tree.named("scroll pane").count("🔗 DLX-Import"), 1)
        self.assertIn("Tarvolin Dederu", self.tree.named("heading"))

        self.open_tab("⚙ Einstellungen")
        self.assertEqual(sorted(self.tree.named("page tab list")), ["Bereiche", "Einstellungen"])
        for name in ("Allgemein", "Portal", "DICOM"):
            self.assertIsNotNone(self.tree.find("page tab", name), name)
        buttons = self.tree.named("push button")
        for label in ("Downloadverzeichnis", "Temporäres Verzeichnis", "History-Verzeichnis", "Fehler-Verzeichnis"):
            self.assertIn(f"{label} auswählen", buttons)
        # WebKitGTK gives a number field the role of a text entry (Chromium: spin button).
        entries = self.tree.named("entry")
        for sentence in ("Erfolgreich gesendete Studien. Automatisch löschen nach Tagen",
                         "Fehlgeschlagene Studien (kein DICOMDIR, Sendefehler usw.). Automatisch löschen nach Tagen"):
            self.assertEqual(entries.count(sentence), 1, entries)
        self.assertEqual(entries.count("Downloadverzeichnis"), 1, entries)

    def test_2_tick_boxes_are_named_by_their_rows_and_an_error_is_an_alert(self):
        self.open_tab("💿 CD / USB")
        path = self.tree.wait_for("entry", "Pfad zu CD, USB oder Ordner")
        self.assertIsNotNone(self.tree.find("push button", "Verzeichnis auswählen"))
        self.type_into(path, str(self.medium))
        self.tree.wait_for("push button", "🔍 Scannen").do_action(0)
        self.tree.wait_for("check box", "IM000001")
        self.tree.wait_for("heading", "1 Studie(n) von 1 Patient(en)")
        boxes = self.tree.named("check box")
        self.assertEqual(sorted(boxes), sorted(["CT", "IM000001", "IM000002"]))
        for name in boxes:
            self.assertIn("checked", states_of(self.tree.find("check box", name)), name)
        # The polite live region is there, as a status bar, and has read something.
        region = self.tree.find("status bar")
        self.assertIsNotNone(region)
        self.assertNotEqual(text_of(region), "")

        # A path that does not exist: the failure is an alert with its text.
        self.type_into(path, "x")
        self.tree.find("push button", "🔍 Scannen").do_action(0)
        alert = self.tree.wait_for("notification", text="Scan fehlgeschlagen: Path does not exist: ")
        self.assertTrue(text_of(alert).endswith("x"), text_of(alert))


if __name__ == "__main__":
    unittest.main()
