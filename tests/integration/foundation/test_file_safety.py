"""File commands keep every study and never reach outside their folders, driven through
tarvolin-invoke as the page calls them."""

import os
import stat
import tempfile
import unittest
from pathlib import Path

from support import invoke_error, invoke_ok


class WorkFolderTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_the_work_folder_is_created_private_and_an_existing_one_is_made_private(self):
        work = invoke_ok("prepare_work_dir", {"parentDir": str(self.root / "tmp")})
        self.assertEqual(work, str(self.root / "tmp/dlx-tmp"))
        self.assertEqual(stat.S_IMODE(os.lstat(work).st_mode), 0o700)
        os.chmod(work, 0o777)
        self.assertEqual(invoke_ok("prepare_work_dir", {"parentDir": str(self.root / "tmp")}), work)
        self.assertEqual(stat.S_IMODE(os.lstat(work).st_mode), 0o700)

    def test_a_planted_link_or_foreign_folder_is_refused_and_nothing_reaches_the_victim(self):
        victim = self.root / "victim-home"
        victim.mkdir(mode=0o755)
        shared = self.root / "shared-tmp"
        shared.mkdir()
        (shared / "dlx-tmp").symlink_to(victim)
        self.assertEqual(invoke_error("prepare_work_dir", {"parentDir": str(shared)}),
                         f"Arbeitsordner {shared}/dlx-tmp ist nicht sicher: er ist ein symbolischer Verweis")
        self.assertEqual(stat.S_IMODE(victim.stat().st_mode), 0o755)
        self.assertEqual(list(victim.iterdir()), [])
        if os.geteuid() != 0:
            return
        (shared / "dlx-tmp").unlink()
        (shared / "dlx-tmp").mkdir(mode=0o777)
        os.chown(shared / "dlx-tmp", 65534, 65534)
        self.assertEqual(invoke_error("prepare_work_dir", {"parentDir": str(shared)}),
                         f"Arbeitsordner {shared}/dlx-tmp ist nicht sicher: er gehört einem anderen Benutzer")


class RemoveDirTreeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_an_extraction_folder_goes_with_its_files_but_nothing_a_link_points_to(self):
        outside = self.root / "home"
        outside.mkdir()
        (outside / ".bashrc").write_text("precious")
        study = Path(invoke_ok("prepare_work_dir", {"parentDir": str(self.root)})) / "study_1"
        (study / "DICOM/ST1").mkdir(parents=True)
        for name in ["DICOMDIR", "DICOM/ST1/IM1", "DICOM/ST1/IM2"]:
            (study / name).write_bytes(b"DICM")
        (study / "DICOM/escape").symlink_to(outside)
        (study / "bashrc").symlink_to(outside / ".bashrc")
        self.assertEqual(invoke_ok("remove_dir_tree", {"dir": str(study)}), 5)
        self.assertFalse(study.exists())
        self.assertTrue(study.parent.is_dir())
        self.assertEqual((outside / ".bashrc").read_text(), "precious")
        self.assertEqual(invoke_ok("remove_dir_tree", {"dir": str(study)}), 0)

    def test_a_folder_that_cannot_be_opened_fails_with_the_system_text(self):
        (self.root / "plain").write_text("x")
        self.assertEqual(invoke_error("remove_dir_tree", {"dir": str(self.root / "plain")}),
                         "Not a directory (os error 20)")
        self.assertEqual(invoke_error("remove_dir_tree", {"dir": "/"}), "Ungültiger Ordnername")
        self.assertTrue((self.root / "plain").exists())


if __name__ == "__main__":
    unittest.main()
