"""Settings and housekeeping commands driven through tarvolin-invoke as the page calls them."""

import os
import stat
import tempfile
import time
import unittest
from pathlib import Path

from support import env_with, invoke_error, invoke_ok

KEYS = ["backendUrl", "backendToken", "downloadDir", "importMode", "localAet", "dicomAet",
        "dicomHost", "dicomPort", "tmpDir", "historyDir", "historyDays", "errorDir", "errorDays",
        "patientReconciliation", "dicomAssociations", "dicomTls", "dicomTlsCaFile",
        "dicomTlsCertFile", "dicomTlsKeyFile", "dicomTlsCheckHost", "verifyAtPacs"]


class SettingsTest(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.env = env_with(XDG_DATA_HOME=self.data.name)
        self.file = Path(self.data.name) / "TarvolinRiravu" / "config.json"

    def tearDown(self):
        self.data.cleanup()

    def test_settings_round_trip_through_the_xdg_data_folder(self):
        self.assertEqual(invoke_ok("get_config", env=self.env), {k: None for k in KEYS})
        self.assertFalse(self.file.exists())
        config = {k: None for k in KEYS} | {"backendUrl": "https://portal.example",
                                            "importMode": "portal_dicom", "dicomPort": 11112,
                                            "historyDays": 30, "errorDays": 90,
                                            "patientReconciliation": "required",
                                            "dicomTls": True, "dicomTlsCheckHost": False}
        self.assertIsNone(invoke_ok("save_config", {"config": config | {"unknown": 1}}, env=self.env))
        self.assertEqual(list(invoke_ok("get_config", env=self.env).items()), list(config.items()))
        text = self.file.read_text()
        self.assertTrue(text.startswith('{\n  "backendUrl": "https://portal.example",\n'))
        self.assertTrue(text.endswith('\n  "dicomTlsCheckHost": false,\n  "verifyAtPacs": null\n}'))

    def test_every_save_leaves_the_settings_for_their_owner_only(self):
        # No file-creation mask at all: only the program's own choice decides.
        old_mask = os.umask(0)
        try:
            invoke_ok("save_config", {"config": {"backendToken": "secret"}}, env=self.env)
            new_bits = stat.S_IMODE(self.file.stat().st_mode)
            folder_bits = stat.S_IMODE(self.file.parent.stat().st_mode)
            # As an earlier version left them: readable for everyone.
            self.file.chmod(0o644)
            self.file.parent.chmod(0o755)
            invoke_ok("save_config", {"config": {"backendToken": "other"}}, env=self.env)
        finally:
            os.umask(old_mask)
        self.assertEqual((new_bits, folder_bits), (0o600, 0o700))
        self.assertEqual(stat.S_IMODE(self.file.stat().st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(self.file.parent.stat().st_mode), 0o700)
        self.assertIn('"backendToken": "other"', self.file.read_text())

    def test_home_is_used_when_xdg_data_home_is_unset(self):
        env = env_with(XDG_DATA_HOME=None, HOME=self.data.name)
        invoke_ok("save_config", {"config": {"dicomHost": "pacs"}}, env=env)
        stored = Path(self.data.name) / ".local/share/TarvolinRiravu/config.json"
        self.assertIn('"dicomHost": "pacs"', stored.read_text())

    def test_bad_config_argument_leaves_the_file_untouched(self):
        invoke_ok("save_config", {"config": {"dicomHost": "pacs"}}, env=self.env)
        before = self.file.read_bytes()
        for config, detail in [(None, "invalid type: null, expected struct DesktopConfig"),
                               ({"dicomPort": "104"}, 'invalid type: string "104", expected u16'),
                               ({"historyDays": -3}, "invalid value: integer `-3`, expected u32")]:
            with self.subTest(config=config):
                error = invoke_error("save_config", {"config": config}, env=self.env)
                self.assertEqual(error, f"invalid args `config` for command `save_config`: {detail}")
                self.assertEqual(self.file.read_bytes(), before)

    def test_a_stored_port_as_text_makes_get_config_fail(self):
        self.file.parent.mkdir(parents=True)
        self.file.write_text('{"dicomPort": "104"}')
        error = invoke_error("get_config", env=self.env)
        self.assertIn('invalid type: string "104", expected u16 at line 1 column 15', error)


class HousekeepingTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_copy_then_move_then_clean_up(self):
        src = self.root / "cd" / "IM000001"
        src.parent.mkdir()
        src.write_bytes(b"DICM data")
        copied = invoke_ok("copy_file_to_dir", {"src": str(src), "destDir": str(self.root / "download")})
        self.assertEqual(copied, str(self.root / "download" / "IM000001"))
        old = time.time() - 40 * 86400
        os.utime(src, (old, old))
        moved = invoke_ok("move_to_dir", {"src": str(src), "destDir": str(self.root / "history/2024")})
        self.assertEqual(moved, str(self.root / "history/2024/IM000001"))
        self.assertFalse(src.exists())
        # Its days in the history folder count from the filing, not from the file's age.
        self.assertEqual(invoke_ok("cleanup_old_files", {"dir": str(self.root / "history"), "days": 30}), 0)
        os.utime(moved, (old, old))
        self.assertEqual(invoke_ok("cleanup_old_files", {"dir": str(self.root / "history"), "days": 30}), 1)
        self.assertFalse((self.root / "history/2024").exists())
        self.assertTrue((self.root / "history").is_dir())
        self.assertTrue((self.root / "download/IM000001").exists())

    def test_failures_reach_the_caller_as_texts(self):
        self.assertEqual(invoke_error("copy_file_to_dir", {"src": "/x/..", "destDir": str(self.root)}),
                         "Invalid filename")
        self.assertEqual(invoke_error("move_to_dir", {"src": "/x/..", "destDir": str(self.root)}),
                         "Ungültiger Dateiname")
        self.assertEqual(
            invoke_error("copy_file_to_dir", {"src": str(self.root / "missing"), "destDir": str(self.root / "d")}),
            "No such file or directory (os error 2)")
        self.assertEqual(
            invoke_error("cleanup_old_files", {"dir": str(self.root), "days": "30"}),
            'invalid args `days` for command `cleanup_old_files`: invalid type: string "30", expected u32')


if __name__ == "__main__":
    unittest.main()
