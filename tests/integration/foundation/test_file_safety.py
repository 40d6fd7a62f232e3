"""File commands keep every study and never reach outside their folders, driven through
tarvolin-invoke as the page calls them."""

import contextlib
import json
import os
import resource
import stat
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from support import INVOKE, invoke_error, invoke_ok


@contextlib.contextmanager
def small_file_system(size):
    """A tmpfs of `size` bytes: a second file system, or a disk that fills up."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("only root can mount a file system")
    with tempfile.TemporaryDirectory(dir="/tmp") as mount_point:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", mount_point],
                                 capture_output=True)
        if mounted.returncode != 0:
            raise unittest.SkipTest(f"cannot mount a tmpfs: {mounted.stderr!r}")
        try:
            yield Path(mount_point)
        finally:
            subprocess.run(["umount", "-l", mount_point], check=True)


def invoke_with_file_size_limit(limit, command, args):
    """tarvolin-invoke with writes beyond `limit` bytes failing, as on a full disk."""
    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    # Python starts with SIGXFSZ ignored; without restore_signals the child keeps that,
    # so a write past the limit fails with EFBIG instead of killing the process.
    proc = subprocess.run([str(INVOKE), command, json.dumps(args)], capture_output=True, text=True,
                          preexec_fn=limit_file_size, restore_signals=False, timeout=60)
    return json.loads(proc.stdout)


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


    def test_an_extraction_checks_the_work_folder_again_where_it_writes(self):
        """Another local user who can write in the temporary folder swaps the prepared
        work folder for a link to a folder of theirs, or for a folder of their own,
        before the container is unpacked: no image reaches it."""
        shared = self.root / "shared-tmp"
        work = Path(invoke_ok("prepare_work_dir", {"parentDir": str(shared)}))
        archive = self.root / "study.zip"
        subprocess.run(["python3", "-c", "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w');"
                        " z.writestr('DICOM/IM1', b'patient data')", str(archive)], check=True)
        attacker = self.root / "attacker"
        attacker.mkdir(mode=0o777)
        work.rmdir()
        work.symlink_to(attacker)
        args = {"zipPath": str(archive), "outputDir": str(work / "study_1")}
        self.assertEqual(invoke_error("extract_dicom_zip", args),
                         f"Arbeitsordner {work} ist nicht sicher: er ist ein symbolischer Verweis")
        self.assertEqual(list(attacker.iterdir()), [])
        if os.geteuid() != 0:
            return
        work.unlink()
        work.mkdir(mode=0o777)
        os.chown(work, 65534, 65534)
        self.assertEqual(invoke_error("extract_dicom_zip", args),
                         f"Arbeitsordner {work} ist nicht sicher: er gehört einem anderen Benutzer")
        self.assertEqual(list(work.iterdir()), [])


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
        study.symlink_to(outside)
        self.assertEqual(invoke_ok("remove_dir_tree", {"dir": f"{study}/"}), 1)
        self.assertFalse(os.path.lexists(study))
        self.assertEqual((outside / ".bashrc").read_text(), "precious")

    def test_a_work_folder_swapped_for_a_link_has_nothing_removed_where_it_leads(self):
        work = Path(invoke_ok("prepare_work_dir", {"parentDir": str(self.root / "shared-tmp")}))
        documents = self.root / "home"
        (documents / "study_1").mkdir(parents=True)
        (documents / "study_1/report.pdf").write_bytes(b"the user's own file")
        work.rmdir()
        work.symlink_to(documents)
        self.assertEqual(invoke_error("remove_dir_tree", {"dir": str(work / "study_1")}),
                         f"Arbeitsordner {work} ist nicht sicher: er ist ein symbolischer Verweis")
        self.assertEqual((documents / "study_1/report.pdf").read_bytes(), b"the user's own file")

    def test_a_tree_deeper_than_the_open_file_limit_is_removed_whole(self):
        # In memory where the machine has it: on a disk each of the 21,000 folder
        # removals waits for the journal.
        scratch = Path(tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None))
        self.addCleanup(lambda: invoke_ok("remove_dir_tree", {"dir": str(scratch)}))
        study = scratch / "study_1"
        study.mkdir()
        fd = os.open(study, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(21000):  # as deep as a ZIP entry of an 84 KB container may sit
            os.mkdir("d", dir_fd=fd)
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        os.close(os.open("IM1", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd))
        os.close(fd)

        def low_open_file_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        proc = subprocess.run([str(INVOKE), "remove_dir_tree", json.dumps({"dir": str(study)})],
                              capture_output=True, text=True, preexec_fn=low_open_file_limit,
                              timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(json.loads(proc.stdout), {"ok": True, "value": 1})
        self.assertFalse(study.exists())

    def test_a_folder_that_cannot_be_opened_fails_with_the_system_text(self):
        (self.root / "plain").write_text("x")
        self.assertEqual(invoke_error("remove_dir_tree", {"dir": str(self.root / "plain")}),
                         "Not a directory (os error 20)")
        self.assertEqual(invoke_error("remove_dir_tree", {"dir": "/"}), "Ungültiger Ordnername")
        self.assertTrue((self.root / "plain").exists())


class KeepEveryStudyTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def cd(self, root, number, content):
        image = root / f"cd{number}" / "DICOM" / "IM000001"
        image.parent.mkdir(parents=True)
        image.write_bytes(content)
        return image

    def test_two_imports_of_same_named_files_keep_both(self):
        for command in ["copy_file_to_dir", "move_to_dir"]:
            with self.subTest(command=command):
                target = self.root / command
                first = invoke_ok(command, {"src": str(self.cd(target, 1, b"first CD")), "destDir": str(target / "out")})
                second = invoke_ok(command, {"src": str(self.cd(target, 2, b"second CD")), "destDir": str(target / "out")})
                self.assertEqual(first, str(target / "out/IM000001"))
                self.assertEqual(second, str(target / "out/IM000001 (2)"))
                self.assertEqual(Path(first).read_bytes(), b"first CD")
                self.assertEqual(Path(second).read_bytes(), b"second CD")
                self.assertEqual(sorted(os.listdir(target / "out")), ["IM000001", "IM000001 (2)"])

    def test_a_move_from_another_file_system_keeps_both_and_deletes_the_source_after_the_copy(self):
        with small_file_system("1m") as stick:
            history = self.root / "history"
            history.mkdir()
            (history / "IM000001").write_bytes(b"first CD")
            source = self.cd(stick, 2, b"second CD")
            moved = invoke_ok("move_to_dir", {"src": str(source), "destDir": str(history)})
            self.assertEqual(moved, str(history / "IM000001 (2)"))
            self.assertEqual(Path(moved).read_bytes(), b"second CD")
            self.assertEqual((history / "IM000001").read_bytes(), b"first CD")
            self.assertFalse(source.exists())

    def test_a_copy_onto_a_full_disk_leaves_the_old_file_whole_and_nothing_else(self):
        with small_file_system("256k") as disk:
            download = disk / "download"
            download.mkdir()
            (download / "IM000001").write_bytes(b"first CD")
            big = self.cd(self.root, 2, os.urandom(1024 * 1024))
            for command in ["copy_file_to_dir", "move_to_dir"]:
                with self.subTest(command=command):
                    self.assertEqual(invoke_error(command, {"src": str(big), "destDir": str(download)}),
                                     "No space left on device (os error 28)")
                    self.assertEqual((download / "IM000001").read_bytes(), b"first CD")
                    self.assertEqual(os.listdir(download), ["IM000001"])
                    self.assertTrue(big.exists())

    def test_a_copy_failing_half_way_leaves_the_old_file_whole_and_nothing_else(self):
        download = self.root / "download"
        download.mkdir()
        (download / "IM000001").write_bytes(b"first CD")
        big = self.cd(self.root, 2, os.urandom(1024 * 1024))
        answer = invoke_with_file_size_limit(64 * 1024, "copy_file_to_dir",
                                             {"src": str(big), "destDir": str(download)})
        self.assertEqual(answer, {"ok": False, "error": "File too large (os error 27)"})
        self.assertEqual((download / "IM000001").read_bytes(), b"first CD")
        self.assertEqual(os.listdir(download), ["IM000001"])


class CleanupSwapTest(unittest.TestCase):
    def test_a_racing_swapper_makes_the_clean_up_delete_nothing_outside(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            outside = root / "victim"
            outside.mkdir()
            old = time.time() - 400 * 86400
            names = [f"IM{i}" for i in range(50)]
            for name in names:
                (outside / name).write_text("the victim's file")
                os.utime(outside / name, (old, old))
            # The history folder's study holds recent files of the victim's names among
            # many others: a walk by path that lists the real folder and then meets the
            # link in its place reaches the victim's files under those names.
            history = root / "history"
            (history / "study").mkdir(parents=True)
            for name in names + [f"other{i}" for i in range(2000)]:
                (history / "study" / name).write_text("recent")
            stop = threading.Event()

            def swap():
                deadline = time.monotonic() + 8  # bounded, also if the clean-ups stall
                while not stop.is_set() and time.monotonic() < deadline:
                    try:
                        os.rename(history / "study", history / "parked")
                    except OSError:
                        continue
                    os.symlink(outside, history / "study")
                    time.sleep(0.0005)
                    os.unlink(history / "study")
                    os.rename(history / "parked", history / "study")
                    time.sleep(0.0005)

            swapper = threading.Thread(target=swap)
            swapper.start()
            runs = 0
            try:
                deadline = time.monotonic() + 4
                while time.monotonic() < deadline:
                    invoke_ok("cleanup_old_files", {"dir": str(history), "days": 30})
                    runs += 1
            finally:
                stop.set()
                swapper.join()
            self.assertEqual(sorted(os.listdir(outside)), sorted(names), f"after {runs} clean-ups")
            self.assertEqual(len(os.listdir(history / "study")), 2050)


if __name__ == "__main__":
    unittest.main()
