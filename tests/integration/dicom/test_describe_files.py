"""describe_dicom_files through tarvolin-invoke: one entry per path in the given order,
the exact keys, and a reason in place of every file that cannot be read."""

import shutil
import tempfile
import unittest
from pathlib import Path

import pydicom

from support import invoke_error, invoke_ok
from support.dicom_data import make_image

KEYS = ["path", "patientName", "patientId", "issuerOfPatientId", "patientBirthDate", "patientSex",
        "studyInstanceUID", "studyDate", "studyTime", "studyDescription", "accessionNumber",
        "referringPhysician", "seriesInstanceUID", "seriesNumber", "seriesDescription",
        "modality", "sopClassUID", "sopInstanceUID", "numberOfFrames"]


class DescribeFilesTest(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="dederu-describe-"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_entries_follow_the_given_order_with_a_reason_for_each_bad_file(self):
        ct = self.root / "IM000001"
        make_image(ct, study_uid="1.2.3.4", series_uid="1.2.3.4.5", patient_name="Müller^Anna")
        ds = pydicom.dcmread(ct)
        ds.PatientBirthDate = "19800101"
        ds.IssuerOfPatientID = "KLINIK"
        ds.StudyDate = "20240105"
        ds.save_as(ct)
        text = self.root / "liesmich"
        text.write_text("keine DICOM-Datei\n" * 20)
        missing = self.root / "fehlt"
        paths = [str(text), str(ct), str(missing), str(ct)]

        described = invoke_ok("describe_dicom_files", {"paths": paths}, stdin_args=True)

        self.assertEqual([entry["path"] for entry in described], paths)
        self.assertEqual(list(described[1]), KEYS)
        self.assertEqual(described[1], described[3])
        self.assertEqual(described[1]["patientName"], "Müller^Anna")
        self.assertEqual(described[1]["patientBirthDate"], "19800101")
        self.assertEqual(described[1]["issuerOfPatientId"], "KLINIK")
        self.assertEqual(described[1]["studyInstanceUID"], "1.2.3.4")
        self.assertEqual(described[1]["seriesNumber"], 1)
        self.assertIsNone(described[1]["numberOfFrames"])
        self.assertEqual(described[1]["studyDescription"], "")
        self.assertEqual(described[0], {
            "path": str(text),
            "error": "Kein lesbarer DICOM-Kopf: Could not parse meta group data set"})
        self.assertEqual(described[2], {
            "path": str(missing),
            "error": "Datei nicht lesbar: No such file or directory (os error 2)"})

    def test_an_empty_list_gives_an_empty_list_and_other_arguments_are_refused(self):
        self.assertEqual(invoke_ok("describe_dicom_files", {"paths": []}), [])
        self.assertEqual(
            invoke_error("describe_dicom_files", {"paths": "/cd/IM1"}),
            "invalid args `paths` for command `describe_dicom_files`: "
            "invalid type: string \"/cd/IM1\", expected a sequence")
        self.assertEqual(
            invoke_error("describe_dicom_files", {"paths": ["/cd/IM1", None]}),
            "invalid args `paths` for command `describe_dicom_files`: "
            "invalid type: null, expected a string")


if __name__ == "__main__":
    unittest.main()
