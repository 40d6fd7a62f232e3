"""scan_media_for_dicom against real folder trees."""

import json
import os
import resource
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from support import INVOKE, invoke, invoke_as_user, invoke_error, invoke_ok

PREAMBLE = b"\0" * 128


def dicom_bytes(tail=b"\x02\x00\x00\x00UL\x04\x00\x00\x00\x00\x00"):
    return PREAMBLE + b"DICM" + tail


def expected_walk(folder, root=None, seen=None):
    """The scan's contract, written out with os.scandir: listing order, depth first,
    each folder once, symbolic links followed only to what lies inside the root."""
    root = os.path.realpath(folder) if root is None else root
    seen = set() if seen is None else seen
    info = os.stat(folder)
    if (info.st_dev, info.st_ino) in seen:
        return []
    seen.add((info.st_dev, info.st_ino))
    found = []
    for entry in os.scandir(folder):
        path = os.path.join(folder, entry.name)
        if entry.is_symlink():
            real = os.path.realpath(path)
            if real != root and not real.startswith(root + "/"):
                continue
        if os.path.isdir(path):
            found += expected_walk(path, root, seen)
            continue
        if not os.path.isfile(path):
            continue
        name = entry.name
        ext = name.rsplit(".", 1)[1].lower() if "." in name[1:] else None
        if ext in ("jpg", "jpeg", "png", "xml", "txt", "pdf", "zip"):
            continue
        try:
            with open(path, "rb") as f:
                f.seek(128)
                if f.read(4) != b"DICM":
                    continue
        except OSError:
            continue
        found.append(path)
    return found


def make_chain(root, depth, files):
    """Folders root/d/d/.../d, `depth` of them, with a DICOM file named by `files`
    ({level: name}) at some levels; two descriptors at a time."""
    fd = os.open(root, os.O_RDONLY)
    for level in range(1, depth + 1):
        os.mkdir("d", dir_fd=fd)
        inner = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = inner
        if level in files:
            leaf = os.open(files[level], os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(leaf, dicom_bytes())
            os.close(leaf)
    os.close(fd)


def remove_chain(root, depth):
    """Removes a chain of make_chain from the bottom, climbing back through "..":
    shutil.rmtree recurses once per level."""
    fd = os.open(root, os.O_RDONLY)
    levels = 0
    while levels < depth and os.path.isdir(f"/proc/self/fd/{fd}/d"):
        inner = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = inner
        levels += 1
    for _ in range(levels):
        for name in os.listdir(fd):
            os.unlink(name, dir_fd=fd)
        parent = os.open("..", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        os.rmdir("d", dir_fd=parent)
        fd = parent
    os.close(fd)


class MediaScanTest(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="dederu-scan-"))

    def tearDown(self):
        if (self.root / "locked").exists():
            os.chmod(self.root / "locked", 0o755)
        shutil.rmtree(self.root, ignore_errors=True)

    def write(self, relative, data):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path

    def scan(self, path=None):
        return invoke_ok("scan_media_for_dicom", {"path": str(path or self.root)})

    def test_scan_lists_dicom_files_by_content_in_walk_order(self):
        listed = {
            "IM000001": dicom_bytes(),
            "STUDY/SERIES/IM000002": dicom_bytes(),
            "STUDY/UPPER.DCM": dicom_bytes(),
            "STUDY/damaged.dcm": dicom_bytes(b"\xff" * 40),
            "STUDY/exactly132": PREAMBLE + b"DICM",
            ".hidden": dicom_bytes(),
            "DICOMDIR": dicom_bytes(),
            "report.tar.gz": dicom_bytes(),
            "trailing.": dicom_bytes(),
            ".JPG": dicom_bytes(),  # a leading dot alone gives no extension
            "a.jpg.dcm": dicom_bytes(),
            "IM.zipx": dicom_bytes(),
        }
        skipped = {
            "IM000001.JPG": dicom_bytes(),
            "STUDY/image.jpeg": dicom_bytes(),
            "notes.TXT": dicom_bytes(),
            "x.Pdf": dicom_bytes(),
            "a.png": dicom_bytes(),
            "b.xml": dicom_bytes(),
            "c.zip": dicom_bytes(),
            "study.dcm": PREAMBLE + b"NOPE" + b"\0" * 20,
            "STUDY/short131": PREAMBLE + b"DIC",
            "empty": b"",
            "..jpg": dicom_bytes(),
            "scan.JpEg": dicom_bytes(),
        }
        for relative, data in {**listed, **skipped}.items():
            self.write(relative, data)
        (self.root / "emptyfolder").mkdir()

        result = self.scan()

        self.assertEqual([r["path"] for r in result], expected_walk(str(self.root)))
        self.assertEqual(sorted(os.path.relpath(r["path"], self.root) for r in result),
                         sorted(listed))
        for record in result:
            self.assertEqual(list(record), ["path", "name", "size"])
            self.assertEqual(record["name"], os.path.basename(record["path"]))
            self.assertEqual(record["size"], os.path.getsize(record["path"]))

    def test_path_with_trailing_slash_gives_paths_without_double_slash(self):
        self.write("IM1", dicom_bytes())
        result = self.scan(str(self.root) + "/")
        self.assertEqual([r["path"] for r in result], [str(self.root / "IM1")])

    def test_non_utf8_name_gives_replacement_path_and_empty_name(self):
        raw = os.fsencode(str(self.root)) + b"/IM\xff01"
        with open(raw, "wb") as f:
            f.write(dicom_bytes())
        [record] = self.scan()
        self.assertEqual(record["path"], str(self.root) + "/IM\ufffd01")
        self.assertEqual(record["name"], "")
        self.assertEqual(record["size"], len(dicom_bytes()))

    def test_empty_folder_and_regular_file_give_empty_list(self):
        self.assertEqual(self.scan(), [])
        plain = self.write("IM1", dicom_bytes())
        self.assertEqual(self.scan(plain), [])

    def test_missing_path_is_reported_with_the_path_as_given(self):
        self.assertEqual(invoke_error("scan_media_for_dicom", {"path": "/media/cdrom"}),
                         "Path does not exist: /media/cdrom")
        missing = str(self.root / "gone") + "/"
        self.assertEqual(invoke_error("scan_media_for_dicom", {"path": missing}),
                         f"Path does not exist: {missing}")

    def test_missing_path_argument_is_an_argument_error(self):
        self.assertEqual(
            invoke_error("scan_media_for_dicom", {}),
            "invalid args `path` for command `scan_media_for_dicom`: "
            "command scan_media_for_dicom missing required key path")

    def test_unreadable_subfolder_is_skipped_and_siblings_still_walked(self):
        self.write("a/IM1", dicom_bytes())
        self.write("locked/IM2", dicom_bytes())
        self.write("z/IM3", dicom_bytes())
        os.chmod(self.root / "locked", 0o000)
        os.chmod(self.root, 0o755)
        # Root reads every folder, so the walk runs as an ordinary user.
        argv = invoke_as_user(self) + ["scan_media_for_dicom", f'{{"path": "{self.root}"}}']
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=60, check=True)
        answer = json.loads(proc.stdout)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(sorted(os.path.relpath(r["path"], self.root) for r in answer["value"]),
                         ["a/IM1", "z/IM3"])

    def test_folders_deeper_than_the_longest_path_are_walked(self):
        name = "F" * 200
        fd = os.open(self.root, os.O_RDONLY)
        for _ in range(30):  # about 6000 bytes of path, beyond PATH_MAX
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
        leaf = os.open("IM000001", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(leaf, dicom_bytes())
        os.close(leaf)
        os.close(fd)
        [record] = self.scan()
        self.assertEqual(record["path"], str(self.root) + ("/" + name) * 30 + "/IM000001")
        self.assertEqual(record["size"], len(dicom_bytes()))

    def test_tree_21000_folders_deep_is_walked_with_few_descriptors(self):
        # One descriptor per level used to end the walk at the open-file limit without
        # a word, and the images below were left out of the list.
        # On tmpfs where there is one: ext4 takes milliseconds per rmdir that deep.
        shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        root = Path(tempfile.mkdtemp(prefix="dederu-deep-", dir=shm))
        depth = 21000
        try:
            make_chain(root, depth, {10500: "IM_MID", depth: "IM_END"})
            self.check_deep_chain(root, depth)
        finally:
            remove_chain(root, depth)
            root.rmdir()

    def check_deep_chain(self, root, depth):
        def scan_with_descriptors(limit):
            def lower_limit():
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
            proc = subprocess.run(
                [str(INVOKE), "scan_media_for_dicom", json.dumps({"path": str(root)})],
                capture_output=True, text=True, timeout=120,
                preexec_fn=lower_limit if limit else None)
            self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])  # never a signal
            return json.loads(proc.stdout)

        for label, limit in [("the usual limit", None), ("64 descriptors", 64)]:
            with self.subTest(label):
                answer = scan_with_descriptors(limit)
                self.assertTrue(answer["ok"], str(answer)[:500])
                self.assertEqual(sorted(r["path"] for r in answer["value"]),
                                 [str(root) + "/d" * 10500 + "/IM_MID",
                                  str(root) + "/d" * depth + "/IM_END"])
        # With nothing left to open a folder with, the scan says so instead of listing
        # what it reached as if that were all.
        answer = scan_with_descriptors(12)
        self.assertFalse(answer["ok"])
        self.assertRegex(answer["error"], "^Ordner nicht vollständig durchsucht: "
                         + str(root) + "(/d)+: Too many open files \\(os error 24\\)$")

    def test_links_inside_are_followed_once_and_links_out_are_not(self):
        outside = Path(tempfile.mkdtemp(prefix="dederu-scan-outside-"))
        self.addCleanup(shutil.rmtree, outside, ignore_errors=True)
        (outside / "IMX").write_bytes(dicom_bytes())
        (outside / "sub").mkdir()
        (outside / "sub" / "IMY").write_bytes(dicom_bytes())
        self.write("a/IM1", dicom_bytes())
        self.write("b/IM2", dicom_bytes() + b"\0" * 100)
        os.symlink("..", self.root / "a" / "up")                 # back to the root: a cycle
        os.symlink(self.root / "a", self.root / "a" / "self")    # into itself
        os.symlink("a", self.root / "again")                     # a folder met twice
        os.symlink(outside, self.root / "linked")                # out of the scanned folder
        os.symlink(outside / "sub", self.root / "b" / "deeper")
        os.symlink("../../" + outside.name + "/IMX", self.root / "b" / "outfile")
        os.symlink(self.root / "a" / "..", self.root / "b" / "root")
        os.symlink(self.root / "missing", self.root / "dangling")
        os.symlink(self.root / "b" / "IM2", self.root / "filelink")
        os.mkfifo(self.root / "fifo")

        result = invoke("scan_media_for_dicom", {"path": str(self.root)}, timeout=60)

        self.assertTrue(result["ok"], result)
        paths = [r["path"] for r in result["value"]]
        self.assertEqual(paths, expected_walk(str(self.root)))
        relative = sorted(os.path.relpath(p, self.root) for p in paths)
        listing = [e.name for e in os.scandir(self.root)]
        first = "a" if listing.index("a") < listing.index("again") else "again"
        self.assertEqual(relative, sorted([f"{first}/IM1", "b/IM2", "filelink"]))
        # A link's size is its target's, read from the descriptor the content test opened.
        sizes = {os.path.relpath(r["path"], self.root): r["size"] for r in result["value"]}
        self.assertEqual(sizes["filelink"], len(dicom_bytes()) + 100)

    def test_chain_of_doubled_links_walks_each_folder_once(self):
        # Each folder holds one image and two links to the next: walked by path, the
        # chain doubles the work at every level and 40 levels never end.
        depth = 40
        for level in range(depth + 1):
            self.write(f"c{level:02d}/IM{level:02d}", dicom_bytes())
        for level in range(depth):
            for link in ("x", "y"):
                os.symlink(f"../c{level + 1:02d}", self.root / f"c{level:02d}" / link)

        result = invoke("scan_media_for_dicom", {"path": str(self.root)}, timeout=30)

        self.assertTrue(result["ok"], result)
        names = [r["name"] for r in result["value"]]
        self.assertEqual(sorted(names), [f"IM{level:02d}" for level in range(depth + 1)])
        self.assertEqual([r["path"] for r in result["value"]], expected_walk(str(self.root)))

    def test_scan_through_a_linked_root_stays_inside_its_target(self):
        # The folder as the user names it may itself be a link (a mount point's alias):
        # links inside its target are inside.
        real = self.root / "real"
        self.write("real/DICOM/IM1", dicom_bytes())
        os.symlink("DICOM", real / "alias")
        os.symlink(real, self.root / "cdrom")
        self.write("beside/IM9", dicom_bytes())
        os.symlink("../beside", real / "out")
        paths = [r["path"] for r in self.scan(self.root / "cdrom")]
        self.assertEqual(len(paths), 1)
        self.assertIn(paths[0], [str(self.root / "cdrom" / "DICOM" / "IM1"),
                                 str(self.root / "cdrom" / "alias" / "IM1")])

    def test_scan_keeps_access_times_and_still_reads_other_owners_files(self):
        three_days_ago = (time.time_ns() - 3 * 86400 * 10**9) // 10**9 * 10**9
        probe = self.write("probe.txt", b"x")
        os.utime(probe, ns=(three_days_ago, three_days_ago))
        probe.read_bytes()
        if os.stat(probe).st_atime_ns == three_days_ago:
            self.skipTest("this file system does not record access times")
        image = self.write("DICOM/IM1", dicom_bytes())
        os.utime(image, ns=(three_days_ago, three_days_ago))
        self.assertEqual([r["name"] for r in self.scan()], ["IM1"])
        self.assertEqual(os.stat(image).st_atime_ns, three_days_ago)
        # Only a file's owner may keep its access time; a user scanning someone
        # else's medium is refused that, and the scan reads the files all the same.
        self.write("DICOM/IM2", dicom_bytes())
        os.chmod(self.root, 0o755)
        argv = invoke_as_user(self) + ["scan_media_for_dicom", f'{{"path": "{self.root}"}}']
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=60, check=True)
        answer = json.loads(proc.stdout)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(sorted(r["name"] for r in answer["value"]), ["IM1", "IM2"])


if __name__ == "__main__":
    unittest.main()
