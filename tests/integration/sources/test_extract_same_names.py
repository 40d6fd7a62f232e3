"""A container that repeats one entry name thousands of times: every entry is kept under
a free name beside the others, in container order, and the search for those names takes
time in proportion to the entries."""

import shutil
import tempfile
import unittest
from pathlib import Path

import dicom_files
import zip_writer as zw
from support import invoke_ok

ENTRIES = 2000


def numbered(n):
    return "IM000001" if n == 1 else f"IM000001 ({n})"


class SameNamedEntriesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="dederu-same-names-"))
        self.out = self.tmp / "out"
        template = dicom_files.write_image(self.tmp / "template.dcm", "1.2.3", "1.2.3.4", 1)
        image = template.read_bytes()
        # One image each, told apart by the last pixels, which keeps every one a valid
        # DICOM file for the scan that picks the result.
        self.images = [image[:-4] + i.to_bytes(4, "little") for i in range(ENTRIES)]
        self.archive = self.tmp / "same-names.zip"
        zw.write_zip(self.archive, [zw.Entry("DICOM/IM000001", data) for data in self.images])

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def extract(self):
        return invoke_ok("extract_dicom_zip",
                         {"zipPath": str(self.archive), "outputDir": str(self.out)})

    def assert_every_entry_kept_in_container_order(self, found):
        names = [numbered(n) for n in range(1, ENTRIES + 1)]
        self.assertEqual(sorted(found), sorted(str(self.out / "DICOM" / name) for name in names))
        for n, name in enumerate(names):
            self.assertEqual((self.out / "DICOM" / name).read_bytes(), self.images[n], name)

    def test_two_thousand_entries_of_one_name_each_keep_a_name_of_their_own(self):
        self.assert_every_entry_kept_in_container_order(self.extract())

    def test_a_second_run_into_the_same_folder_finds_each_entry_in_its_place(self):
        self.extract()
        self.assert_every_entry_kept_in_container_order(self.extract())
        self.assertEqual(len(list((self.out / "DICOM").iterdir())), ENTRIES)


if __name__ == "__main__":
    unittest.main()
