"""extract_dicom_zip decoding on one thread and on several (DEDERU_EXTRACT_WORKERS) gives
the same files, names, bytes, result order and failures."""

import os
import shutil
import tempfile
import unittest
from pathlib import Path

import dicom_files
import zip_writer as zw
from support import invoke

METHODS = [zw.DEFLATE, zw.STORED, zw.BZIP2, zw.LZMA, zw.ZSTD, zw.XZ]


def tree(folder):
    """Every file below `folder` with its bytes, by relative path."""
    return {str(p.relative_to(folder)): p.read_bytes()
            for p in sorted(Path(folder).rglob("*")) if p.is_file()}


class ExtractWorkersTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="dederu-extract-workers-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        image = self.tmp / "image.dcm"
        dicom_files.write_image(image, "1.2.3", "1.2.3.4", 1)
        self.image = image.read_bytes()

    def entries(self):
        """Entries of every method, of very different sizes, folder by folder and back
        again, with names that repeat (each taking a free name in container order)."""
        entries = []
        for i in range(90):
            folder = ["DICOM/A", "DICOM/B", "OTHER"][(i // 7) % 3]
            data = self.image if i % 5 == 0 else os.urandom(i * 997) + bytes(i * 3000)
            name = f"{folder}/same.bin" if i % 11 == 3 else f"{folder}/F{i:03}"
            entries.append(zw.Entry(name, data, method=METHODS[i % len(METHODS)]))
        entries.insert(40, zw.Entry("DICOM/A/", b""))
        return entries

    def extract(self, container, workers):
        out = self.tmp / f"out-{container.stem}-{workers}"
        answer = invoke("extract_dicom_zip", {"zipPath": str(container), "outputDir": str(out)},
                        env={**os.environ, "DEDERU_EXTRACT_WORKERS": str(workers)})
        if answer["ok"]:
            answer["value"] = [str(Path(p).relative_to(out)) for p in answer["value"]]
        return answer, tree(out)

    def test_one_thread_and_several_give_the_same_files_bytes_and_result(self):
        container = self.tmp / "study.zip"
        entries = self.entries()
        zw.write_zip(container, entries)
        one, one_tree = self.extract(container, 1)
        self.assertTrue(one["ok"], one)
        self.assertEqual(len(one_tree), 90)
        for workers in (2, 4, 8):
            with self.subTest(workers=workers):
                several, several_tree = self.extract(container, workers)
                self.assertEqual(several, one)
                self.assertEqual(several_tree, one_tree)

    def test_a_damaged_entry_ends_both_at_the_same_entry_with_the_same_text(self):
        container = self.tmp / "damaged.zip"
        entries = self.entries()
        entries[30].crc ^= 1
        entries[60].crc ^= 1
        zw.write_zip(container, entries)
        one, one_tree = self.extract(container, 1)
        self.assertEqual(one, {"ok": False, "error": "Invalid checksum"})
        for workers in (2, 4):
            with self.subTest(workers=workers):
                several, several_tree = self.extract(container, workers)
                self.assertEqual(several, one)
                # Every entry before the damaged one is in place, no later one, and no
                # half-written file is left behind.
                self.assertEqual(several_tree, one_tree)
        self.assertEqual(len(one_tree), 30)


if __name__ == "__main__":
    unittest.main()
