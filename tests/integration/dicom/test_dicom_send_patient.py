"""dicom_send with `patient`: the data sets reach storescp and Orthanc under the local
patient, with the old values kept inside them, and everything else as it was."""

import hashlib
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import pydicom
from pydicom.dataset import Dataset
from pydicom.sequence import Sequence

from peers.pacs import Orthanc, StoreScp
from support import invoke
from support.dicom_data import EXPLICIT_VR_LE, IMPLICIT_VR_LE, JPEG_BASELINE, make_image

BIG_ENDIAN = "1.2.840.10008.1.2.2"
DEFLATED = "1.2.840.10008.1.2.1.99"
JPEG_LS = "1.2.840.10008.1.2.4.80"
RLE = "1.2.840.10008.1.2.5"

LOCAL = {"patientId": "P-000318", "patientName": "Müller^Hans", "patientBirthDate": "19600201",
         "patientSex": "M"}
# Elements the coercion may change; every other one must arrive as the file holds it.
CHANGED = {(0x0008, 0x0005), (0x0010, 0x0010), (0x0010, 0x0020), (0x0010, 0x0021),
           (0x0010, 0x0030), (0x0010, 0x0040), (0x0010, 0x1002), (0x0400, 0x0561)}

# name, tool that makes the source from an Explicit VR Little Endian file, storescp's
# preference, syntax on the wire, tool that decodes the source's pixels (for a node that
# takes native syntaxes only)
SYNTAXES = [
    ("explicit little endian", None, "+xe", EXPLICIT_VR_LE, None),
    ("implicit little endian", ["dcmconv", "+ti"], "+xi", IMPLICIT_VR_LE, None),
    ("explicit big endian", ["dcmconv", "+tb"], "+xb", BIG_ENDIAN, None),
    ("deflated", ["dcmconv", "+td"], "+xd", DEFLATED, None),
    ("deflated to a node without deflate", ["dcmconv", "+td"], "+xe", EXPLICIT_VR_LE, None),
    ("JPEG baseline", ["dcmcjpeg", "+eb"], "+xy", JPEG_BASELINE, None),
    ("JPEG-LS", ["dcmcjpls"], "+xt", JPEG_LS, None),
    ("RLE", ["dcmcrle"], "+xr", RLE, None),
    ("JPEG baseline decompressed", ["dcmcjpeg", "+eb"], "+xe", EXPLICIT_VR_LE, ["dcmdjpeg"]),
    ("JPEG-LS decompressed", ["dcmcjpls"], "+xe", EXPLICIT_VR_LE, ["dcmdjpls"]),
    ("RLE decompressed", ["dcmcrle"], "+xe", EXPLICIT_VR_LE, ["dcmdrle"]),
]


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def send(files, port, patient, aet="PACS"):
    request = {"files": [str(f) for f in files], "aet": aet, "host": "127.0.0.1", "port": port}
    if patient is not None:
        request["patient"] = patient
    return invoke("dicom_send", {"request": request}, timeout=300)


class PatientSendTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="dicom-send-patient-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def foreign_image(self, name, tool=None, charset="ISO_IR 100", other_ids=False, **kwargs):
        """A hospital's image: ID 4711 from issuer KH-NORD, converted by `tool`."""
        native = self.dir / f"{name}.native.dcm"
        make_image(native, bits=8, **kwargs)
        ds = pydicom.dcmread(native)
        ds.SpecificCharacterSet = charset
        ds.IssuerOfPatientID = "KH-NORD"
        ds.PatientBirthDate = "19600201"
        ds.PatientSex = "M"
        ds.InstitutionName = "Krankenhaus Nord"
        if other_ids:
            item = Dataset()
            item.PatientID = "OLD-1"
            item.TypeOfPatientID = "TEXT"
            ds.OtherPatientIDsSequence = Sequence([item])
        ds.save_as(native, write_like_original=False)
        path = self.dir / f"{name}.dcm"
        if tool is None:
            native.rename(path)
        else:
            subprocess.run([*tool, str(native), str(path)], check=True, capture_output=True)
        return path

    def assert_coerced(self, received, source, pixels_from=None):
        got = pydicom.dcmread(received)
        want = pydicom.dcmread(source)
        self.assertEqual(got.PatientID, "P-000318")
        self.assertEqual(str(got.PatientName), "Müller^Hans")
        self.assertEqual(got.PatientBirthDate, "19600201")
        self.assertEqual(got.PatientSex, "M")
        # The file's issuer named the foreign ID; none was given for the local one.
        self.assertNotIn("IssuerOfPatientID", got)
        original = got.OriginalAttributesSequence[-1]
        self.assertEqual(original.ModifyingSystem, "TARVOLIN DEDERU")
        self.assertEqual(original.ReasonForTheAttributeModification, "COERCE")
        self.assertEqual(original.SourceOfPreviousValues, "KH-NORD")
        self.assertRegex(original.AttributeModificationDateTime, r"^\d{14}\+0000$")
        old = original.ModifiedAttributesSequence[0]
        self.assertEqual(old.PatientID, "4711")
        self.assertEqual(str(old.PatientName), "Muster^Max")
        self.assertEqual(old.IssuerOfPatientID, "KH-NORD")
        other = got.OtherPatientIDsSequence[-1]
        self.assertEqual((other.PatientID, other.IssuerOfPatientID), ("4711", "KH-NORD"))
        for uid in ("SOPInstanceUID", "SeriesInstanceUID", "StudyInstanceUID", "SOPClassUID"):
            self.assertEqual(got[uid].value, want[uid].value, uid)
        if pixels_from is not None:
            self.assertEqual(got.PixelData, pydicom.dcmread(pixels_from).PixelData)
            return
        for element in want:
            if (element.tag.group, element.tag.element) in CHANGED:
                continue
            self.assertIn(element.tag, got, element.tag)
            self.assertEqual(got[element.tag].value, element.value, element.tag)


class CoercedIntoStoreScp(PatientSendTestCase):
    def test_each_transfer_syntax_keeps_everything_but_the_patient(self):
        for name, tool, preference, wire_syntax, decoder in SYNTAXES:
            with self.subTest(name):
                source = self.foreign_image(name.replace(" ", "-"), tool)
                before = digest(source)
                with StoreScp(preference) as scp:
                    answer = send([source], scp.port, LOCAL)
                    self.assertTrue(answer["ok"], answer)
                    self.assertEqual(answer["value"], {"sent": 1, "failed": 0, "errors": []})
                    [received] = scp.received()
                    self.assertEqual(pydicom.dcmread(received).file_meta.TransferSyntaxUID,
                                     wire_syntax)
                    pixels_from = None
                    if decoder:
                        pixels_from = self.dir / f"{name.replace(' ', '-')}.decoded.dcm"
                        subprocess.run([*decoder, str(source), str(pixels_from)], check=True,
                                       capture_output=True)
                    self.assert_coerced(received, source, pixels_from)
                self.assertEqual(digest(source), before, "the source file changed")

    def test_existing_sequences_get_one_item_more(self):
        source = self.foreign_image("other-ids", other_ids=True)
        with StoreScp("+xe") as scp:
            self.assertTrue(send([source], scp.port, LOCAL)["ok"])
            got = pydicom.dcmread(scp.received()[0])
        self.assertEqual([item.PatientID for item in got.OtherPatientIDsSequence],
                         ["OLD-1", "4711"])

    def test_given_issuer_and_kept_values(self):
        source = self.foreign_image("issuer")
        patient = {"patientId": "P-7", "issuerOfPatientId": "PRAXIS", "patientName": None}
        with StoreScp("+xe") as scp:
            self.assertTrue(send([source], scp.port, patient)["ok"])
            got = pydicom.dcmread(scp.received()[0])
        self.assertEqual((got.PatientID, got.IssuerOfPatientID), ("P-7", "PRAXIS"))
        self.assertEqual(str(got.PatientName), "Muster^Max")
        old = got.OriginalAttributesSequence[0].ModifiedAttributesSequence[0]
        self.assertEqual((old.PatientID, old.IssuerOfPatientID), ("4711", "KH-NORD"))
        self.assertNotIn("PatientName", old)

    def test_new_name_in_an_undeclared_file_declares_latin1(self):
        source = self.foreign_image("undeclared", charset="")
        with StoreScp("+xe") as scp:
            self.assertTrue(send([source], scp.port, LOCAL)["ok"])
            got = pydicom.dcmread(scp.received()[0])
        self.assertEqual(got.SpecificCharacterSet, "ISO_IR 100")
        self.assertEqual(str(got.PatientName), "Müller^Hans")

    def test_utf8_file_takes_any_name(self):
        source = self.foreign_image("utf8", charset="ISO_IR 192")
        with StoreScp("+xe") as scp:
            self.assertTrue(send([source], scp.port, {**LOCAL, "patientName": "Ωmega^Änne"})["ok"])
            got = pydicom.dcmread(scp.received()[0])
        self.assertEqual(str(got.PatientName), "Ωmega^Änne")

    def test_data_sets_that_cannot_be_rewritten_fail_like_unreadable_files(self):
        latin1 = self.foreign_image("latin1")
        fine = self.foreign_image("fine", charset="ISO_IR 192")
        with StoreScp("+xe") as scp:
            answer = send([latin1, fine], scp.port, {**LOCAL, "patientName": "Ωmega^Max"})
            self.assertEqual(len(scp.received()), 1)
        self.assertEqual(answer["value"], {"sent": 1, "failed": 1, "errors": [
            f"{latin1}: Patientendaten lassen sich nicht umschreiben: „Ωmega^Max“ passt nicht "
            "in den Zeichensatz ISO_IR 100 der Datei"]})

    def test_invalid_patients_fail_the_call(self):
        source = self.foreign_image("invalid")
        cases = [
            ({"patientName": "Müller^Hans"},
             "invalid args `request` for command `dicom_send`: missing field `patientId`"),
            ({"patientId": "  "}, "Ungültiger Patient: Patienten-ID ist leer"),
            ({"patientId": "A\\B"}, "Ungültiger Patient: Patienten-ID enthält Steuerzeichen oder „\\“"),
            ({"patientId": "X" * 65}, "Ungültiger Patient: Patienten-ID ist länger als 64 Zeichen"),
            ({"patientId": "1", "patientBirthDate": "1960-02-01"},
             "Ungültiger Patient: Geburtsdatum ist kein Datum JJJJMMTT"),
            ({"patientId": "1", "patientSex": "X"},
             "Ungültiger Patient: Geschlecht ist nicht M, F oder O"),
        ]
        with StoreScp("+xe") as scp:
            for patient, error in cases:
                with self.subTest(patient=patient):
                    self.assertEqual(send([source], scp.port, patient),
                                     {"ok": False, "error": error})
            self.assertEqual(scp.received(), [])

    def test_without_patient_the_bytes_are_unchanged(self):
        source = self.foreign_image("plain")
        with StoreScp("+xe") as scp:
            self.assertTrue(send([source], scp.port, None)["ok"])
            got = pydicom.dcmread(scp.received()[0])
        self.assertEqual(got.PatientID, "4711")
        self.assertNotIn("OriginalAttributesSequence", got)


class CoercedIntoOrthanc(PatientSendTestCase):
    def test_orthanc_files_the_study_under_the_local_patient(self):
        sources = [self.foreign_image(f"ct{i}", study_uid="1.2.826.0.1.3680043.10.1.77",
                                      series_uid="1.2.826.0.1.3680043.10.1.77.1",
                                      instance_number=i + 1, seed=i)
                   for i in range(3)]
        before = [digest(s) for s in sources]
        with Orthanc() as pacs:
            answer = send(sources, pacs.dicom_port, LOCAL, aet=pacs.aet)
            self.assertEqual(answer["value"], {"sent": 3, "failed": 0, "errors": []})
            patients = [pacs.rest(f"/patients/{p}") for p in pacs.rest("/patients")]
            self.assertEqual([p["MainDicomTags"]["PatientID"] for p in patients], ["P-000318"])
            [study] = [pacs.rest(f"/studies/{s}") for s in patients[0]["Studies"]]
            self.assertEqual(study["MainDicomTags"]["StudyInstanceUID"],
                             "1.2.826.0.1.3680043.10.1.77")
            stored = {}
            for instance in pacs.rest("/instances"):
                data = pacs.rest(f"/instances/{instance}/file", raw=True)
                path = self.dir / f"{instance}.dcm"
                path.write_bytes(data)
                stored[pydicom.dcmread(path).SOPInstanceUID] = path
            for source in sources:
                uid = pydicom.dcmread(source).SOPInstanceUID
                self.assertIn(uid, stored)
                self.assert_coerced(stored[uid], source)
                self.assertEqual(
                    hashlib.sha256(pydicom.dcmread(stored[uid]).PixelData).hexdigest(),
                    hashlib.sha256(pydicom.dcmread(source).PixelData).hexdigest())
        self.assertEqual([digest(s) for s in sources], before)


if __name__ == "__main__":
    unittest.main()
