"""extract_dicom_zip against containers made by zip, 7-Zip, dcmmkdir and our writer."""

import json
import os
import resource
import shutil
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

import dicom_files
import pydicom
import zip_writer as zw
from support import INVOKE, invoke_error, invoke_ok
from test_media_scan import expected_walk

PASSWORD_TEXT = "unsupported Zip archive: Password required to decrypt file"
METHOD_TEXT = "unsupported Zip archive: Compression method not supported"


def payloads():
    """Contents that exercise long matches, incompressible runs and empty files."""
    text = b"".join(b"line %d: the quick brown fox\n" % i for i in range(30000))
    return {
        "text.txt": text,
        "random.bin": os.urandom(200_000),
        "zeros.bin": bytes(300_000),
        "empty": b"",
    }


class ExtractTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="dederu-extract-"))
        self.out = self.tmp / "out"

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def extract(self, zip_path, out=None):
        return invoke_ok("extract_dicom_zip",
                         {"zipPath": str(zip_path), "outputDir": str(out or self.out)})

    def extract_error(self, zip_path, out=None):
        return invoke_error("extract_dicom_zip",
                            {"zipPath": str(zip_path), "outputDir": str(out or self.out)})

    def files_below(self, folder):
        return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*") if p.is_file())

    def make_tree(self, files):
        src = self.tmp / "src"
        for name, data in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_bytes(data)
        return src


class MethodRoundTripTest(ExtractTest):
    def assert_round_trip(self, zip_path, files):
        result = self.extract(zip_path)
        for name, data in files.items():
            self.assertEqual((self.out / name).read_bytes(), data, name)
        self.assertEqual(result, expected_walk(str(self.out)))
        self.assertEqual(len(result), 1)

    def test_every_method_round_trips_byte_exactly(self):
        files = payloads()
        src = self.make_tree(files)
        dicom_files.write_image(src / "DICOM" / "IM000001", "1.2.3", "1.2.3.4", 1)
        files["DICOM/IM000001"] = (src / "DICOM" / "IM000001").read_bytes()
        names = sorted(files)
        tools = {
            "zip-deflate": ["zip", "-q", "-r", "-9"],
            "zip-stored": ["zip", "-q", "-r", "-0"],
        }
        for label, argv in tools.items():
            with self.subTest(label):
                archive = self.tmp / f"{label}.zip"
                subprocess.run(argv + [str(archive)] + names, cwd=src, check=True)
                self.assert_round_trip(archive, files)
                shutil.rmtree(self.out)
        for method in ["Deflate", "Deflate64", "BZip2", "LZMA"]:
            with self.subTest(method):
                archive = self.tmp / f"7z-{method}.zip"
                subprocess.run(["7zz", "a", "-tzip", f"-mm={method}", str(archive)] + names,
                               cwd=src, check=True, capture_output=True)
                listing = subprocess.run(["7zz", "l", "-slt", str(archive)], check=True,
                                         capture_output=True, text=True).stdout
                if method != "Deflate":
                    self.assertIn(f"Method = {method}", listing)
                self.assert_round_trip(archive, files)
                shutil.rmtree(self.out)
        for method in [zw.STORED, zw.DEFLATE, zw.BZIP2, zw.LZMA, zw.XZ, zw.ZSTD]:
            with self.subTest(method=method):
                archive = self.tmp / f"writer-{method}.zip"
                zw.write_zip(archive, [zw.Entry(n, files[n], method) for n in names])
                self.assert_round_trip(archive, files)
                shutil.rmtree(self.out)

    def test_zip64_records_prefixed_bytes_and_data_descriptors_are_read(self):
        files = payloads()
        entries = [zw.Entry(n, d) for n, d in files.items()]
        variants = {
            "zip64": dict(zip64=True),
            "prefix": dict(prefix=b"#!/bin/sh\nexit 0\n" * 10),
            "zip64 with prefix": dict(zip64=True, prefix=b"#!/bin/sh\nexit 0\n" * 10),
            "descriptor": dict(data_descriptor=True),
        }
        for label, options in variants.items():
            with self.subTest(label):
                archive = self.tmp / f"{label}.zip"
                zw.write_zip(archive, entries, **options)
                self.assertEqual(self.extract(archive), [])
                for name, data in files.items():
                    self.assertEqual((self.out / name).read_bytes(), data)
                shutil.rmtree(self.out)

    def test_lzma_header_claiming_a_huge_dictionary_does_not_allocate_it(self):
        data = b"".join(b"slice %d\n" % i for i in range(20000))
        raw = bytearray(zw.compress(zw.LZMA, data))
        raw[5:9] = b"\xff\xff\xff\xff"  # dictionary size in the LZMA properties
        sanitized = b"libasan" in subprocess.run(["ldd", str(INVOKE)], capture_output=True).stdout

        def limit_address_space():
            # A 4 GiB dictionary cannot fit in 1 GiB of address space. Sanitizer
            # builds reserve terabytes of shadow memory, so they run unlimited.
            if not sanitized:
                resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

        # The dictionary never needs to exceed the entry's size, so an honest size
        # decodes; a size that lies as well is refused before anything is allocated.
        cases = [
            ("honest size", len(data), {"ok": True, "value": []}),
            ("size claims 4 GiB", 0xFB0001F3,
             {"ok": False, "error": "lzma stream needs a dictionary larger than 256 MiB"}),
        ]
        for label, size, expected in cases:
            with self.subTest(label):
                archive = self.tmp / "bigdict.zip"
                zw.write_zip(archive, [zw.Entry("x.bin", data, zw.LZMA, raw=bytes(raw), size=size)])
                proc = subprocess.run(
                    [str(INVOKE), "extract_dicom_zip",
                     json.dumps({"zipPath": str(archive), "outputDir": str(self.out)})],
                    capture_output=True, text=True, timeout=60, preexec_fn=limit_address_space)
                self.assertEqual(json.loads(proc.stdout), expected, proc.stderr)
                if expected["ok"]:
                    self.assertEqual((self.out / "x.bin").read_bytes(), data)
                shutil.rmtree(self.out, ignore_errors=True)

    def test_python_zipfile_force_zip64_archive_is_read(self):
        import zipfile
        archive = self.tmp / "force64.zip"
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            with z.open("big/inner.bin", "w", force_zip64=True) as f:
                f.write(b"x" * 100_000)
        self.extract(archive)
        self.assertEqual((self.out / "big" / "inner.bin").read_bytes(), b"x" * 100_000)


class NamesTest(ExtractTest):
    def test_names_are_decoded_and_backslashes_become_folders(self):
        entries = [
            zw.Entry(b"DICOM\\IMG001", b"one", zw.STORED),
            zw.Entry(b"R\x94ntgen\\\x81ber.txt", b"two", zw.STORED),           # code page 437
            zw.Entry("Schädel/Übersicht.txt", b"three", zw.STORED, flags=0x0800),  # UTF-8 flag
            zw.Entry(b"legacy.txt", b"four", zw.STORED,
                     extra=zw.unicode_path_field(b"legacy.txt", "Größe.txt".encode())),
            zw.Entry(b"stale.txt", b"five", zw.STORED,
                     extra=zw.unicode_path_field(b"renamed.txt", "Falsch.txt".encode())),
            zw.Entry(b"folder\\", b"", zw.STORED),
            zw.Entry(b"other/", b"", zw.STORED),
            zw.Entry(b"nested.zip", b"PK\x05\x06" + bytes(18), zw.STORED),
        ]
        archive = self.tmp / "names.zip"
        zw.write_zip(archive, entries)
        self.assertEqual(self.extract(archive), [])
        self.assertEqual((self.out / "DICOM" / "IMG001").read_bytes(), b"one")
        self.assertEqual((self.out / "Röntgen" / "über.txt").read_bytes(), b"two")
        self.assertEqual((self.out / "Schädel" / "Übersicht.txt").read_bytes(), b"three")
        self.assertEqual((self.out / "Größe.txt").read_bytes(), b"four")
        self.assertEqual((self.out / "stale.txt").read_bytes(), b"five")
        self.assertTrue((self.out / "folder").is_dir())
        self.assertTrue((self.out / "other").is_dir())
        self.assertTrue((self.out / "nested.zip").is_file())

    def test_absolute_or_climbing_names_are_refused_and_nothing_lands_outside(self):
        hostile = ["../evil.txt", "/tmp/dederu-absolute-evil.txt", "a/../../evil.txt",
                   "..\\evil.txt", "\\tmp\\dederu-absolute-evil.txt", "a/b/../../../evil.txt"]
        for name in hostile:
            with self.subTest(name):
                archive = self.tmp / "hostile.zip"
                zw.write_zip(archive, [zw.Entry("first.txt", b"ok", zw.STORED),
                                       zw.Entry(name, b"pwned", zw.STORED)])
                before = self.files_below(self.tmp)
                error = self.extract_error(archive)
                self.assertIn(name, error)
                self.assertIn("Zielordner", error)
                self.assertEqual((self.out / "first.txt").read_bytes(), b"ok")
                after = self.files_below(self.tmp)
                self.assertEqual(set(after) - set(before), {"out/first.txt"})
                self.assertFalse(Path("/tmp/dederu-absolute-evil.txt").exists())
                shutil.rmtree(self.out)

    def test_dot_dot_that_stays_inside_is_unpacked(self):
        archive = self.tmp / "inside.zip"
        zw.write_zip(archive, [zw.Entry("a/../b/ok.txt", b"fine", zw.STORED)])
        self.extract(archive)
        self.assertEqual((self.out / "b" / "ok.txt").read_bytes(), b"fine")


class FailureTest(ExtractTest):
    def test_empty_archive_gives_empty_list(self):
        archive = self.tmp / "empty.zip"
        zw.write_zip(archive, [])
        self.assertEqual(self.extract(archive), [])
        self.assertTrue(self.out.is_dir())

    def test_encrypted_entry_fails_and_earlier_entries_stay(self):
        src = self.make_tree({"first.txt": b"plain", "secret.txt": b"hidden", "z.txt": b"z"})
        archive = self.tmp / "enc.zip"
        subprocess.run(["zip", "-q", str(archive), "first.txt"], cwd=src, check=True)
        subprocess.run(["zip", "-q", "-P", "pw", str(archive), "secret.txt"], cwd=src, check=True)
        subprocess.run(["zip", "-q", str(archive), "z.txt"], cwd=src, check=True)
        self.assertEqual(self.extract_error(archive), PASSWORD_TEXT)
        self.assertEqual(self.files_below(self.out), ["first.txt"])

    def test_unknown_method_fails_with_its_text(self):
        archive = self.tmp / "implode.zip"
        zw.write_zip(archive, [zw.Entry("a.txt", b"x", zw.STORED),
                               zw.Entry("b.txt", b"y", method=6, raw=b"y")])
        self.assertEqual(self.extract_error(archive), METHOD_TEXT)
        self.assertEqual(self.files_below(self.out), ["a.txt"])

    def test_damaged_entry_gives_invalid_checksum_and_leaves_no_file(self):
        good = zw.Entry("good.txt", b"fine", zw.STORED)
        data = b"".join(b"row %d\n" % i for i in range(50000))
        deflated = zw.compress(zw.DEFLATE, data)
        cases = {
            "wrong crc": zw.Entry("bad.bin", data, zw.STORED, crc=0x12345678),
            "flipped byte": zw.Entry("bad.bin", data, zw.STORED,
                                     raw=data[:1000] + b"X" + data[1001:]),
            "truncated deflate": zw.Entry("bad.bin", data, zw.DEFLATE,
                                          raw=deflated[: len(deflated) // 2]),
            "longer than recorded": zw.Entry("bad.bin", data, zw.DEFLATE, size=len(data) - 1),
            "shorter than recorded": zw.Entry("bad.bin", data, zw.DEFLATE, size=len(data) + 1),
        }
        for label, bad in cases.items():
            with self.subTest(label):
                archive = self.tmp / "bad.zip"
                zw.write_zip(archive, [good, bad, zw.Entry("after.txt", b"late", zw.STORED)])
                self.assertEqual(self.extract_error(archive), "Invalid checksum")
                self.assertEqual(sorted(os.listdir(self.out)), ["good.txt"])
                shutil.rmtree(self.out)

    def test_damaged_entry_keeps_the_file_an_earlier_run_wrote(self):
        archive = self.tmp / "a.zip"
        zw.write_zip(archive, [zw.Entry("x.txt", b"first run", zw.STORED)])
        self.extract(archive)
        zw.write_zip(archive, [zw.Entry("x.txt", b"second!!!", zw.STORED, crc=1)])
        self.assertEqual(self.extract_error(archive), "Invalid checksum")
        self.assertEqual((self.out / "x.txt").read_bytes(), b"first run")

    def test_names_taken_by_other_content_keep_that_content(self):
        # CDs of one vendor name their images alike: what lies in the folder already,
        # or came earlier in the same container, is never replaced by other content.
        archive = self.tmp / "a.zip"
        zw.write_zip(archive, [zw.Entry("DICOM/x.txt", b"a much longer first content")])
        self.extract(archive)
        zw.write_zip(archive, [zw.Entry("DICOM/x.txt", b"short")])
        self.extract(archive)
        self.assertEqual((self.out / "DICOM" / "x.txt").read_bytes(),
                         b"a much longer first content")
        self.assertEqual((self.out / "DICOM" / "x (2).txt").read_bytes(), b"short")
        # The same content again takes its own name and adds no copy.
        self.extract(archive)
        self.assertEqual(self.files_below(self.out), ["DICOM/x (2).txt", "DICOM/x.txt"])

        zw.write_zip(archive, [zw.Entry("IM1", b"first image"), zw.Entry("IM1", b"second image"),
                               zw.Entry("IM1", b"first image")])
        self.extract(archive)
        self.assertEqual((self.out / "IM1").read_bytes(), b"first image")
        self.assertEqual((self.out / "IM1 (2)").read_bytes(), b"second image")
        self.assertFalse((self.out / "IM1 (3)").exists())

    def test_files_are_private_to_the_user_whatever_the_creation_mask(self):
        archive = self.tmp / "a.zip"
        zw.write_zip(archive, [zw.Entry("top.bin", b"x"), zw.Entry("DICOM/", b""),
                               zw.Entry("DICOM/ST1/IM1", b"image")])
        for mask in (0o000, 0o022, 0o077):
            with self.subTest(umask=oct(mask)):
                out = self.tmp / f"mask{mask:o}" / "work" / "study"
                proc = subprocess.run(
                    [str(INVOKE), "extract_dicom_zip",
                     json.dumps({"zipPath": str(archive), "outputDir": str(out)})],
                    capture_output=True, text=True, timeout=60,
                    preexec_fn=lambda: os.umask(mask))
                self.assertTrue(json.loads(proc.stdout)["ok"], proc.stdout)
                folders = [out.parent.parent, out.parent, out, out / "DICOM", out / "DICOM/ST1"]
                for folder in folders:
                    self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)
                for file in (out / "top.bin", out / "DICOM/ST1/IM1"):
                    self.assertEqual(stat.S_IMODE(os.stat(file).st_mode), 0o600, file)

    def test_not_an_archive_and_missing_file_give_reader_and_system_texts(self):
        junk = self.tmp / "junk.zip"
        junk.write_bytes(b"this is not a zip archive at all" * 10)
        self.assertTrue(self.extract_error(junk).startswith("invalid Zip archive: "))
        self.assertEqual(self.extract_error(self.tmp / "missing.zip"),
                         "No such file or directory (os error 2)")
        self.assertTrue(self.out.is_dir())

    def test_folder_given_as_archive_gives_the_system_text_of_its_first_read(self):
        parents = [self.tmp] + [Path(p) for p in ["/dev/shm"] if os.access(p, os.W_OK)]
        for parent in parents:
            with self.subTest(str(parent)):
                folder = Path(tempfile.mkdtemp(prefix="dederu-extract-folder-", dir=parent))
                self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
                fd = os.open(folder, os.O_RDONLY)
                try:
                    os.lseek(fd, 0, os.SEEK_END)  # tmpfs refuses to position a folder
                    os.pread(fd, 22, 0)  # other file systems refuse to read one
                    expected = None
                except OSError as e:
                    expected = f"{e.strerror} (os error {e.errno})"
                finally:
                    os.close(fd)
                self.assertEqual(self.extract_error(folder), expected)

    def test_fifo_given_as_archive_fails_instead_of_waiting_for_a_writer(self):
        fifo = self.tmp / "stream.zip"
        os.mkfifo(fifo)
        self.assertEqual(self.extract_error(fifo), "Illegal seek (os error 29)")

    def test_damage_outranks_an_unwritable_target_and_nul_names_are_never_cut(self):
        data = b"content of the second entry"
        cases = [
            ("parent is a file", zw.Entry("a/b", data, zw.STORED),
             "Not a directory (os error 20)"),
            ("parent is a file, damaged", zw.Entry("a/b", data, zw.STORED, crc=1),
             "Invalid checksum"),
            ("NUL in name", zw.Entry(b"evil\x00.txt", data, zw.STORED),
             "Invalid argument (os error 22)"),
            ("NUL in name, damaged", zw.Entry(b"evil\x00.txt", data, zw.STORED, crc=1),
             "Invalid checksum"),
            ("NUL in folder name", zw.Entry(b"dir\x00x/f", data, zw.STORED),
             "Invalid argument (os error 22)"),
            # Names that can only ever be folders fail as opening them for writing does.
            ("empty name", zw.Entry(b"", data, zw.STORED), "Is a directory (os error 21)"),
            ("name of the output folder", zw.Entry(b".", data, zw.STORED),
             "Is a directory (os error 21)"),
            ("dot below a file", zw.Entry(b"a/.", data, zw.STORED),
             "Not a directory (os error 20)"),
        ]
        for label, entry, error in cases:
            with self.subTest(label):
                archive = self.tmp / "w.zip"
                zw.write_zip(archive, [zw.Entry("a", b"file in the way", zw.STORED), entry,
                                       zw.Entry("late.txt", b"x", zw.STORED)])
                self.assertEqual(self.extract_error(archive), error)
                self.assertEqual(sorted(os.listdir(self.out)), ["a"])
                shutil.rmtree(self.out)

    def test_output_folder_that_cannot_be_created_gives_system_text(self):
        blocker = self.tmp / "file"
        blocker.write_bytes(b"x")
        archive = self.tmp / "a.zip"
        zw.write_zip(archive, [])
        self.assertEqual(self.extract_error(archive, blocker / "sub"),
                         "Not a directory (os error 20)")
        self.assertEqual(self.extract_error(archive, blocker), "File exists (os error 17)")


class PlantedLinkTest(ExtractTest):
    """Another local user plants symbolic links in a shared work folder: no entry is
    written, and no folder created, through them."""

    def setUp(self):
        super().setUp()
        self.home = self.tmp / "home"          # the victim's home, elsewhere on the machine
        self.home.mkdir()
        (self.home / "notes").write_bytes(b"the victim's own file")
        self.out.mkdir()

    def assert_home_untouched(self):
        self.assertEqual(self.files_below(self.home), ["notes"])
        self.assertEqual((self.home / "notes").read_bytes(), b"the victim's own file")
        self.assertEqual([p.name for p in self.home.iterdir()], ["notes"])

    def test_linked_folders_below_the_output_folder_are_refused(self):
        cases = [
            # label, link below the output folder, entries, the refused entry and link
            ("study folder", "study_42", ["study_42/.bashrc"], "study_42/.bashrc", "study_42"),
            ("DICOM folder", "DICOM", ["DICOM/IM000001"], "DICOM/IM000001", "DICOM"),
            ("deeper folder", "a/DICOM", ["a/keep.txt", "a/DICOM/IM1"], "a/DICOM/IM1",
             "a/DICOM"),
            ("folder entry first", "study_42", ["study_42/", "study_42/sub/", "study_42/sub/x"],
             "study_42/sub/x", "study_42"),
            ("backslash names", "DICOM", ["DICOM\\IM1"], "DICOM\\IM1", "DICOM"),
        ]
        for label, link, names, refused, linked in cases:
            with self.subTest(label):
                (self.out / link).parent.mkdir(parents=True, exist_ok=True)
                os.symlink(self.home, self.out / link)
                archive = self.tmp / "hostile.zip"
                zw.write_zip(archive, [zw.Entry(n, b"" if n.endswith("/") else b"echo pwned",
                                                zw.STORED) for n in names])
                self.assertEqual(
                    self.extract_error(archive),
                    f'ZIP-Eintrag "{refused}" nicht entpackt: "{linked}" im Zielordner ist ein '
                    "symbolischer Link, dem nicht gefolgt wird")
                self.assert_home_untouched()
                shutil.rmtree(self.out)
                self.out.mkdir()

    def test_link_in_a_files_place_is_kept_and_not_written_through(self):
        os.symlink(self.home / ".bashrc", self.out / ".bashrc")
        os.symlink(self.home / "notes", self.out / "notes")
        archive = self.tmp / "hostile.zip"
        zw.write_zip(archive, [zw.Entry(".bashrc", b"echo pwned", zw.STORED),
                               zw.Entry("notes", b"overwritten", zw.STORED)])
        self.assertEqual(self.extract(archive), [])
        self.assert_home_untouched()
        self.assertEqual((self.out / ".bashrc (2)").read_bytes(), b"echo pwned")
        self.assertEqual((self.out / "notes (2)").read_bytes(), b"overwritten")
        self.assertTrue((self.out / ".bashrc").is_symlink())

    def test_dicomdir_records_through_a_link_out_are_not_returned(self):
        root = self.tmp / "study"
        dicom_files.write_study(root, ["DICOM/IM1"])
        dicom_files.make_dicomdir(root)
        dicom_files.write_image(self.home / "IM1", "1.2.3", "1.2.3.9", 9)
        os.symlink(self.home, self.out / "DICOM")
        archive = self.tmp / "s.zip"
        subprocess.run(["zip", "-q", str(archive), "DICOMDIR"], cwd=root, check=True)
        # The record names DICOM/IM1, which only the planted link provides.
        self.assertEqual(self.extract(archive), [])


class BombTest(ExtractTest):
    """Containers whose few bytes declare, or expand to, far more than the disk holds."""

    def free_bytes(self, folder):
        info = os.statvfs(folder)
        return info.f_bavail * info.f_frsize

    def test_declared_sizes_beyond_the_free_space_are_refused_and_nothing_is_left(self):
        out = self.tmp / "work" / "study"
        free = self.free_bytes(self.tmp)
        cases = [
            # label, entries: a few hundred bytes in all, what they need
            ("one entry claiming an exabyte",
             [zw.Entry("IM1", b"x" * 300, zw.DEFLATE, size=1 << 60)], r"1\.0 EB"),
            ("sizes that wrap around 64 bits",
             [zw.Entry("IM1", b"a", size=(1 << 64) - 1), zw.Entry("IM2", b"b", size=1 << 63)],
             r"16\.0 EB"),
            ("many entries adding up",
             [zw.Entry(f"IM{i}", b"c", size=free // 3) for i in range(4)], r"[0-9.]+ [KMGT]?B"),
        ]
        for label, entries, needed in cases:
            with self.subTest(label):
                archive = self.tmp / "bomb.zip"
                zw.write_zip(archive, [zw.Entry("first.txt", b"ok", zw.STORED)] + entries,
                             zip64=True)
                self.assertLess(archive.stat().st_size, 1000)
                error = self.extract_error(archive, out)
                self.assertRegex(error, "^ZIP-Container nicht entpackt: sein Inhalt braucht "
                                        + needed + r", im Zielordner sind nur [0-9]+\.[0-9] "
                                        r"[KMGT]?B frei, davon müssen 64\.0 MB frei bleiben$")
                self.assertFalse((self.tmp / "work").exists())

    def test_free_space_of_a_small_file_system_decides(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        mount = self.tmp / "small"
        mount.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=80m", "tmpfs", str(mount)],
                          capture_output=True).returncode != 0:
            self.skipTest("no tmpfs can be mounted here")
        # Cleanups run after tearDown: this one then removes the emptied mount point.
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.addCleanup(subprocess.run, ["umount", "-l", str(mount)], check=False)
        # 80 MB free, 64 MB of them kept: 10 MB of images fit, 20 MB do not.
        fits = self.tmp / "fits.zip"
        zw.write_zip(fits, [zw.Entry("DICOM/IM1", bytes(10 << 20))])
        too_big = self.tmp / "too_big.zip"
        zw.write_zip(too_big, [zw.Entry("DICOM/IM2", bytes(20 << 20))])
        self.assertEqual(self.extract(fits, mount / "a"), [])
        self.assertEqual((mount / "a" / "DICOM" / "IM1").stat().st_size, 10 << 20)
        self.assertEqual(self.extract_error(too_big, mount / "b" / "study"),
                         "ZIP-Container nicht entpackt: sein Inhalt braucht 20.0 MB, im "
                         "Zielordner sind nur 70.0 MB frei, davon müssen 64.0 MB frei bleiben")
        self.assertEqual(sorted(os.listdir(mount)), ["a"])

    def test_entry_expanding_beyond_its_declared_size_fails_as_damaged(self):
        # A few kilobytes of deflate that would expand to 200 MB, declared as 1000 bytes.
        bomb = zw.compress(zw.DEFLATE, bytes(200 << 20))
        self.assertLess(len(bomb), 300_000)
        archive = self.tmp / "bomb.zip"
        zw.write_zip(archive, [zw.Entry("first.txt", b"ok", zw.STORED),
                               zw.Entry("IM1", bytes(1000), zw.DEFLATE, raw=bomb),
                               zw.Entry("after.txt", b"late", zw.STORED)])
        self.assertEqual(self.extract_error(archive), "Invalid checksum")
        self.assertEqual(self.files_below(self.out), ["first.txt"])
        self.assertEqual(sorted(os.listdir(self.out)), ["first.txt"])


class DicomdirTest(ExtractTest):
    def make_study(self, root, names, extra_unreferenced=()):
        files = dicom_files.write_study(root, names)
        dicomdir = dicom_files.make_dicomdir(root)
        for name in extra_unreferenced:
            dicom_files.write_image(Path(root) / name, "1.2.3", "1.2.3.9", 9)
        return files, dicomdir

    def zip_folder(self, root, archive, names=None):
        names = names or [str(p.relative_to(root)) for p in sorted(Path(root).rglob("*"))
                          if p.is_file()]
        subprocess.run(["zip", "-q", str(archive)] + names, cwd=root, check=True)
        return archive

    def test_dicomdir_records_give_referenced_files_in_record_order(self):
        root = self.tmp / "study"
        names = ["DICOM/ST1/IM000003", "DICOM/ST1/IM000001", "DICOM/ST2/IM000002"]
        self.make_study(root, names, extra_unreferenced=["DICOM/EXTRA"])
        archive = self.zip_folder(root, self.tmp / "study.zip")
        result = self.extract(archive)
        records = subprocess.run(["dcmdump", "+P", "0004,1500", str(self.out / "DICOMDIR")],
                                 capture_output=True, text=True, check=True).stdout
        order = [line.split("[")[1].split("]")[0].replace("\\", "/")
                 for line in records.splitlines() if "[" in line]
        # The file that no record names follows the named ones.
        self.assertEqual(result, [str(self.out / p) for p in order] + [str(self.out / "DICOM/EXTRA")])
        self.assertEqual(sorted(order), sorted(names))

    def test_without_dicomdir_the_content_scan_decides(self):
        root = self.tmp / "study"
        self.make_study(root, ["DICOM/IM1", "DICOM/IM2"])
        (root / "readme.txt").write_text("hello")
        names = ["DICOM/IM1", "DICOM/IM2", "readme.txt"]
        result = self.extract(self.zip_folder(root, self.tmp / "s.zip", names))
        self.assertEqual(result, expected_walk(str(self.out)))
        self.assertEqual(len(result), 2)

    def test_dicomdir_whose_files_are_missing_leaves_the_content_scan(self):
        root = self.tmp / "study"
        self.make_study(root, ["DICOM/IM1", "DICOM/IM2"])
        dicom_files.write_image(root / "OTHER" / "IMG", "1.2.3", "1.2.3.5", 1)
        result = self.extract(self.zip_folder(root, self.tmp / "s.zip", ["DICOMDIR", "OTHER/IMG"]))
        # The DICOMDIR itself indexes the medium; no node stores it.
        self.assertEqual(result, [str(self.out / "OTHER" / "IMG")])

    def test_unparsable_dicomdir_fails_after_unpacking(self):
        root = self.tmp / "study"
        self.make_study(root, ["DICOM/IM1"])
        bare = self.tmp / "bare"
        # The same directory records, but without preamble and meta header.
        subprocess.run(["dcmconv", "-F", str(root / "DICOMDIR"), str(bare)], check=True,
                       capture_output=True)
        cases = {
            "meta header cut short":
                b"\0" * 128 + b"DICM" + b"\x02\x00\x00\x00UL\x04\x00\xff\xff",
            "zeros without preamble": b"\0" * 200,
            "data set without meta header": bare.read_bytes(),
            # A directory record the toolkit throws on instead of failing the read.
            "record the toolkit throws on":
                (Path(os.environ["DEDERU_SOURCE_DIR"]) / "tests/fuzz/regressions/dicomdir_fuzz"
                 / "record-type-throws-out-of-range").read_bytes(),
        }
        for label, broken in cases.items():
            with self.subTest(label):
                archive = self.tmp / "broken.zip"
                zw.write_zip(archive, [zw.Entry("IMG", b"\0" * 200),
                                       zw.Entry("DICOMDIR", broken)])
                error = self.extract_error(archive)
                self.assertTrue(error.startswith("DICOMDIR lesen fehlgeschlagen: "), error)
                self.assertGreater(len(error), len("DICOMDIR lesen fehlgeschlagen: "))
                self.assertEqual(self.files_below(self.out), ["DICOMDIR", "IMG"])
                shutil.rmtree(self.out)

    def test_record_types_are_compared_trimmed_and_upper_cased(self):
        root = self.tmp / "study"
        self.make_study(root, ["DICOM/IM1"])
        types = subprocess.run(["dcmdump", "+P", "0004,1430", str(root / "DICOMDIR")],
                               capture_output=True, text=True, check=True).stdout
        image = [line.split("[")[1].split("]")[0] for line in types.splitlines()].index("IMAGE")
        element = f"(0004,1220)[{image}].(0004,1430)"

        def drop_record_type(path):
            ds = pydicom.dcmread(path)
            del ds.DirectoryRecordSequence[image].DirectoryRecordType
            ds.save_as(path)
        # IM1 is no DICOM file by content: only a record that is taken lists it.
        plain = self.tmp / "plain"
        (plain / "DICOM").mkdir(parents=True)
        (plain / "DICOM" / "IM1").write_bytes(b"not an image, yet named by the record")
        referenced = [str(self.out / "DICOM" / "IM1")]
        scanned = []
        cases = [
            # label, dcmodify arguments for the image record, what comes back
            ("lower case image", ["-m", f"{element}=image"], referenced),
            ("other file type", ["-m", f"{element}=RT DOSE"], referenced),
            ("empty type", ["-m", f"{element}="], referenced),
            ("lower case study", ["-m", f"{element}=study"], scanned),
            ("mixed case study component", ["-m", f"{element}=Study Component"], scanned),
            ("padded series", ["-m", f"{element}= SERIES "], scanned),
            ("no type", drop_record_type, scanned),
            ("padded file id components", ["-m", "(0004,1220)[%d].(0004,1500)= DICOM \\IM1 "
                                           % image], referenced),
            ("file id of another case", ["-m", "(0004,1220)[%d].(0004,1500)=dicom\\IM1"
                                         % image], scanned),
        ]
        for label, modify, expected in cases:
            with self.subTest(label):
                dicomdir = self.tmp / "DICOMDIR"
                shutil.copy(root / "DICOMDIR", dicomdir)
                if callable(modify):
                    modify(dicomdir)
                else:
                    subprocess.run(["dcmodify", "-nb", "-ie"] + modify + [str(dicomdir)],
                                   check=True, capture_output=True)
                archive = self.tmp / "s.zip"
                archive.unlink(missing_ok=True)
                subprocess.run(["zip", "-q", str(archive), "DICOMDIR"], cwd=self.tmp, check=True)
                subprocess.run(["zip", "-q", str(archive), "DICOM/IM1"], cwd=plain, check=True)
                self.assertEqual(self.extract(archive), expected)
                shutil.rmtree(self.out)

    def test_referenced_file_ids_are_joined_to_the_dicomdir_folder(self):
        root = self.tmp / "study"
        self.make_study(root, ["DICOM/IM1"])
        dicom_files.write_image(self.tmp / "outside" / "IM9", "1.2.3", "1.2.3.9", 9)
        types = subprocess.run(["dcmdump", "+P", "0004,1430", str(root / "DICOMDIR")],
                               capture_output=True, text=True, check=True).stdout
        image = [line.split("[")[1].split("]")[0] for line in types.splitlines()].index("IMAGE")
        out = str(self.out)
        cases = [
            # label, Referenced File ID written into the image record, outputDir, result
            ("as made", None, out, [out + "/DICOM/IM1"]),
            ("output folder with doubled slash", None, out + "//", [out + "/DICOM/IM1"]),
            ("output folder ending in a dot", None, out + "/.", [out + "/DICOM/IM1"]),
            # A record naming a file outside the container is never followed; the
            # content scan finds the container's own image.
            ("component climbing out", "..\\outside\\IM9", out, [out + "/DICOM/IM1"]),
        ]
        for label, file_id, output_dir, expected in cases:
            with self.subTest(label):
                dicomdir = self.tmp / "DICOMDIR"
                shutil.copy(root / "DICOMDIR", dicomdir)
                if file_id is not None:
                    subprocess.run(["dcmodify", "-nb", "-m",
                                    f"(0004,1220)[{image}].(0004,1500)={file_id}",
                                    str(dicomdir)], check=True, capture_output=True)
                archive = self.tmp / "s.zip"
                archive.unlink(missing_ok=True)
                subprocess.run(["zip", "-q", str(archive), "DICOM/IM1"], cwd=root, check=True)
                subprocess.run(["zip", "-q", str(archive), "DICOMDIR"], cwd=self.tmp, check=True)
                self.assertEqual(self.extract(archive, output_dir), expected)
                shutil.rmtree(self.out)

    def record_order(self, dicomdir):
        records = subprocess.run(["dcmdump", "+P", "0004,1500", str(dicomdir)],
                                 capture_output=True, text=True, check=True).stdout
        return [line.split("[")[1].split("]")[0].replace("\\", "/")
                for line in records.splitlines() if "[" in line]

    def test_files_that_no_dicomdir_names_follow_the_named_ones(self):
        # A DICOMDIR that lists part of the container: the rest used to be dropped,
        # and the container was filed as sent.
        root = self.tmp / "study"
        self.make_study(root, ["DICOM/IM2", "DICOM/IM1"])
        for name in ("DICOM/IM3", "LATER/IM4"):
            dicom_files.write_image(root / name, "1.2.3", "1.2.3.9", 9, patient_id="PAT002")
        (root / "readme.txt").write_text("not an image")
        result = self.extract(self.zip_folder(root, self.tmp / "s.zip"))
        named = [str(self.out / p) for p in self.record_order(self.out / "DICOMDIR")]
        self.assertEqual(sorted(named), [str(self.out / "DICOM/IM1"), str(self.out / "DICOM/IM2")])
        rest = [p for p in expected_walk(str(self.out))
                if p not in named and p != str(self.out / "DICOMDIR")]
        self.assertEqual(sorted(rest), [str(self.out / "DICOM/IM3"), str(self.out / "LATER/IM4")])
        self.assertEqual(result, named + rest)

    def test_every_dicomdir_is_read_in_path_order_and_each_file_listed_once(self):
        # Two media in one container: the second patient's study used to be left out.
        src = self.tmp / "src"
        for disc in ("CD2", "CD1"):
            self.make_study(src / disc, [f"DICOM/{disc}B", f"DICOM/{disc}A"])
        # A DICOMDIR inside the first medium's folder names its files a second time.
        inner = src / "CD1" / "DICOM"
        subprocess.run(["dcmmkdir", "--invent", "+D", "DICOMDIR", "CD1A", "CD1B"], cwd=inner,
                       check=True, capture_output=True)
        dicom_files.write_image(src / "LOOSE", "1.2.3", "1.2.3.9", 9, patient_id="PAT003")
        result = self.extract(self.zip_folder(src, self.tmp / "media.zip"))
        # CD1/DICOM/DICOMDIR comes before CD1/DICOMDIR in path order.
        cd1 = [str(self.out / "CD1" / "DICOM" / p)
               for p in self.record_order(self.out / "CD1" / "DICOM" / "DICOMDIR")]
        cd2 = [str(self.out / "CD2" / p) for p in self.record_order(self.out / "CD2" / "DICOMDIR")]
        self.assertEqual(sorted(cd1), [str(self.out / "CD1/DICOM/CD1A"),
                                       str(self.out / "CD1/DICOM/CD1B")])
        self.assertEqual(sorted(cd2), [str(self.out / "CD2/DICOM/CD2A"),
                                       str(self.out / "CD2/DICOM/CD2B")])
        self.assertEqual(result, cd1 + cd2 + [str(self.out / "LOOSE")])

    def test_dicomdir_file_names_match_in_any_case(self):
        root = self.tmp / "study"
        self.make_study(root, ["DICOM/IM1"])
        os.rename(root / "DICOMDIR", root / "dicomdir")
        result = self.extract(self.zip_folder(root, self.tmp / "s.zip"))
        self.assertEqual(result, [str(self.out / "DICOM" / "IM1")])


class LeftoverFilesTest(ExtractTest):
    """What lay below the output folder before the call is never part of the result:
    another patient's series left there by an interrupted run must not be sent as this
    container's study."""

    def plant(self):
        # Another patient's images and index, in a folder of their own and beside the
        # container's files.
        other = self.out / "ALT"
        for number in (1, 2):
            dicom_files.write_image(other / "DICOM" / f"IM{number}", "9.9.9", "9.9.9.1", number,
                                    patient_id="FREMD")
        dicom_files.make_dicomdir(other)
        dicom_files.write_image(self.out / "DICOM" / "IM9", "9.9.9", "9.9.9.1", 9,
                                patient_id="FREMD")

    def patients(self, paths):
        return sorted({str(pydicom.dcmread(p, stop_before_pixels=True).PatientID) for p in paths})

    def test_only_the_files_the_container_wrote_are_returned(self):
        cases = {
            # The content scan decides: the planted images are DICOM files as well.
            "without DICOMDIR": (["DICOM/IM1", "DICOM/IM2"], False, None),
            # The container's DICOMDIR names its own files only.
            "with DICOMDIR": (["DICOM/IM1", "DICOM/IM2"], True, None),
            # Its DICOMDIR also names a file it does not hold, which lies there already.
            "with DICOMDIR naming a planted file": (["DICOM/IM1", "DICOM/IM9"], True,
                                                    ["DICOMDIR", "DICOM/IM1"]),
        }
        for label, (names, with_dicomdir, zipped) in cases.items():
            with self.subTest(label):
                root = self.tmp / "study"
                dicom_files.write_study(root, names)
                if with_dicomdir:
                    dicom_files.make_dicomdir(root)
                archive = DicomdirTest.zip_folder(self, root, self.tmp / "s.zip", zipped)
                self.plant()
                result = self.extract(archive)
                own = [n for n in (zipped or names) if n != "DICOMDIR"]
                self.assertEqual(sorted(result), sorted(str(self.out / n) for n in own))
                self.assertEqual(self.patients(result), ["PAT001"])
                # The planted files stay where they are; they are only not listed.
                self.assertTrue((self.out / "ALT" / "DICOM" / "IM1").is_file())
                shutil.rmtree(root)
                shutil.rmtree(self.out)
                (self.tmp / "s.zip").unlink()

    def test_an_entry_of_a_planted_name_lists_its_own_file(self):
        # The planted image keeps its name and the container's goes beside it: the result
        # names the container's file, never the planted one under the entry's name.
        root = self.tmp / "study"
        dicom_files.write_study(root, ["DICOM/IM9"])
        archive = DicomdirTest.zip_folder(self, root, self.tmp / "s.zip")
        self.plant()
        result = self.extract(archive)
        self.assertEqual(result, [str(self.out / "DICOM" / "IM9 (2)")])
        self.assertEqual(self.patients(result), ["PAT001"])


class HostileInputTest(ExtractTest):
    """Containers of a few kilobytes that used to crash the extraction or hold it for
    minutes: each ends at once with its text, never with a signal."""

    def run_extract(self, archive):
        proc = subprocess.run(
            [str(INVOKE), "extract_dicom_zip",
             json.dumps({"zipPath": str(archive), "outputDir": str(self.out)})],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        return json.loads(proc.stdout)

    def test_entries_deeper_than_64_folders_are_refused_naming_the_entry(self):
        image = dicom_files.many_record_dicomdir(0)  # any file that passes the content test
        cases = [
            # label, entry name, refused
            ("64 folders", "d/" * 64 + "IM1", False),
            ("65 folders", "d/" * 65 + "IM1", True),
            ("70 folders climbing back to 60", "d/" * 70 + "../" * 10 + "IM1", False),
            ("65 folders as a folder entry", "d/" * 65, True),
            ("21,000 folders", "d/" * 21000 + "IM1", True),
        ]
        for label, name, refused in cases:
            with self.subTest(label):
                archive = self.tmp / "deep.zip"
                zw.write_zip(archive, [zw.Entry("first.txt", b"ok", zw.STORED),
                                       zw.Entry(name, image)])
                self.assertLess(archive.stat().st_size, 90_000)
                answer = self.run_extract(archive)
                if refused:
                    self.assertEqual(answer, {
                        "ok": False,
                        "error": f'ZIP-Eintrag "{name}" nicht entpackt: er liegt mehr als 64 '
                                 "Ordner tief"})
                    self.assertEqual(os.listdir(self.out), ["first.txt"])
                else:
                    self.assertEqual(answer, {"ok": True, "value": expected_walk(str(self.out))})
                    self.assertEqual(len(answer["value"]), 1)
                shutil.rmtree(self.out)

    def test_dicomdir_of_many_records_is_read_in_linear_time_up_to_its_bound(self):
        # 200,000 records used to take two minutes in a 12 KB container, and
        # "Abbrechen" did not reach them. Records that all name one file list it once.
        image = dicom_files.many_record_dicomdir(0)
        cases = [
            ("at the bound", 100_000,
             {"ok": True, "value": [str(self.out / "DICOM" / "IM1")]}),
            ("200,000 records", 200_000,
             {"ok": False,
              "error": "DICOMDIR lesen fehlgeschlagen: mehr als 100.000 Verzeichniseinträge"}),
        ]
        for label, records, expected in cases:
            with self.subTest(label):
                archive = self.tmp / "records.zip"
                zw.write_zip(archive, [
                    zw.Entry("DICOM/IM1", image),
                    zw.Entry("DICOMDIR", dicom_files.many_record_dicomdir(records))])
                self.assertLess(archive.stat().st_size, 120_000)
                self.assertEqual(self.run_extract(archive), expected)
                shutil.rmtree(self.out)


if __name__ == "__main__":
    unittest.main()
