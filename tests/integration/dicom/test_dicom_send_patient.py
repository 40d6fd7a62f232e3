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
from support import invoke, invoke_ok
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
        # A set with code extensions the program cannot write; a Latin-1 file takes
        # the name in UTF-8.
        japanese = self.foreign_image("japanese", charset=["", "ISO 2022 IR 87"])
        latin1 = self.foreign_image("fine")
        with StoreScp("+xe") as scp:
            answer = send([japanese, latin1], scp.port, {**LOCAL, "patientName": "Ωmega^Max"})
            self.assertEqual(len(scp.received()), 1)
        self.assertEqual(answer["value"], {"sent": 1, "failed": 1, "errors": [
            f"{japanese}: Patientendaten lassen sich nicht umschreiben: „Ωmega^Max“ passt nicht "
            "in den Zeichensatz \\ISO 2022 IR 87 der Datei"]})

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


QUALIFIER_OID = "1.2.276.0.7230010.99"


class IssuerSentTogether(PatientSendTestCase):
    """Issuer, type of ID and the qualifiers that name the hospital go or stay as one."""

    def trio_image(self, name):
        path = self.foreign_image(name)
        ds = pydicom.dcmread(path)
        ds.TypeOfPatientID = "RFID"
        qualifier = Dataset()
        qualifier.UniversalEntityID = QUALIFIER_OID
        qualifier.UniversalEntityIDType = "ISO"
        ds.IssuerOfPatientIDQualifiersSequence = Sequence([qualifier])
        ds.save_as(path, write_like_original=False)
        return path

    def test_the_three_are_replaced_or_removed_together(self):
        # patient, issuer that arrives (None: none of the three)
        cases = [
            ("new ID, no issuer given", LOCAL, None),
            ("same ID, empty issuer: a local patient without one",
             {"patientId": "4711", "issuerOfPatientId": ""}, None),
            ("match with the PACS's issuer", {"patientId": "P-7", "issuerOfPatientId": "PRAXIS"},
             "PRAXIS"),
        ]
        for name, patient, issuer in cases:
            with self.subTest(name):
                source = self.trio_image(name.split(",")[0].replace(" ", "-"))
                with StoreScp("+xe") as scp:
                    answer = send([source], scp.port, patient)
                    self.assertEqual(answer["value"], {"sent": 1, "failed": 0, "errors": []})
                    got = pydicom.dcmread(scp.received()[0])
                self.assertEqual(got.get("IssuerOfPatientID"), issuer)
                self.assertNotIn("TypeOfPatientID", got)
                self.assertNotIn("IssuerOfPatientIDQualifiersSequence", got)
                old = got.OriginalAttributesSequence[-1].ModifiedAttributesSequence[0]
                other = got.OtherPatientIDsSequence[-1]
                for kept in (old, other):
                    self.assertEqual(kept.IssuerOfPatientID, "KH-NORD")
                    self.assertEqual(kept.TypeOfPatientID, "RFID")
                    [qualifier] = kept.IssuerOfPatientIDQualifiersSequence
                    self.assertEqual((qualifier.UniversalEntityID, qualifier.UniversalEntityIDType),
                                     (QUALIFIER_OID, "ISO"))
                self.assertEqual(other.PatientID, "4711")

    def test_same_id_without_issuer_key_keeps_the_three(self):
        source = self.trio_image("kept")
        with StoreScp("+xe") as scp:
            self.assertTrue(send([source], scp.port, {"patientId": "4711"})["ok"])
            got = pydicom.dcmread(scp.received()[0])
        self.assertEqual((got.IssuerOfPatientID, got.TypeOfPatientID), ("KH-NORD", "RFID"))
        self.assertEqual(got.IssuerOfPatientIDQualifiersSequence[0].UniversalEntityID,
                         QUALIFIER_OID)
        self.assertNotIn("OriginalAttributesSequence", got)


class PatientNamedTwice(PatientSendTestCase):
    def test_a_second_patient_after_the_pixel_data_is_neither_sent_nor_described(self):
        source = self.foreign_image("twice")
        # Explicit VR Little Endian: (0010,0010) PN "Zweiter^Patient " after the pixels.
        with source.open("ab") as f:
            f.write(b"\x10\x00\x10\x00PN\x10\x00Zweiter^Patient ")
        text = ("Element (0010,0010) steht hinter (7FE0,0010): die Elemente des Datensatzes "
                "sind nicht aufsteigend geordnet")
        with StoreScp("+xe") as scp:
            for patient in (None, LOCAL):
                with self.subTest(patient=patient):
                    answer = send([source], scp.port, patient)
                    self.assertEqual(answer["value"], {"sent": 0, "failed": 1,
                                                       "errors": [f"{source}: {text}"]})
            self.assertEqual(scp.received(), [])
        described = invoke_ok("describe_dicom_files", {"paths": [str(source)]}, stdin_args=True)
        self.assertEqual(described, [{"path": str(source),
                                      "error": f"Kein lesbarer DICOM-Kopf: {text}"}])


TURKISH = "Yılmaz^Ayşe"
POLISH = "Małecki^Jan"


class TextsReadableAfterArrival(PatientSendTestCase):
    """The texts a file holds arrive as the program read them, whatever name it gets."""

    def texts_image(self, name, encoding, declare, tool=None):
        """An image whose description, name and a nested code meaning hold umlauts in
        `encoding`; `declare` false leaves the character set undeclared."""
        path = self.foreign_image(f"{name}-native", charset=encoding)
        ds = pydicom.dcmread(path)
        ds.StudyDescription = "Schädel nativ"
        ds.PatientName = "Köhler^Jörg"
        code = Dataset()
        code.CodeValue = "S-1"
        code.CodingSchemeDesignator = "99LOCAL"
        code.CodeMeaning = "Schädel nativ"
        ds.ProcedureCodeSequence = Sequence([code])
        ds.save_as(path, write_like_original=False)
        if not declare:
            data = path.read_bytes()
            element = b"\x08\x00\x05\x00CS" + len(encoding.encode()).to_bytes(2, "little")
            at = data.index(element)
            length = 8 + int.from_bytes(data[at + 6:at + 8], "little")
            path.write_bytes(data[:at] + data[at + length:])
            self.assertNotIn("SpecificCharacterSet", pydicom.dcmread(path))
        if tool is None:
            return path
        converted = self.dir / f"{name}.dcm"
        subprocess.run([*tool, str(path), str(converted)], check=True, capture_output=True)
        return converted

    def test_the_declaration_holds_every_text(self):
        # name, file's set, declared, new name, tool, storescp preference, set on arrival
        cases = [
            ("undeclared UTF-8, German name", "ISO_IR 192", False, "Müller^Hans", None, "+xe",
             "ISO_IR 192"),
            ("undeclared Latin-1, Turkish name", "ISO_IR 100", False, TURKISH, None, "+xe",
             "ISO_IR 192"),
            ("undeclared Latin-1, German name", "ISO_IR 100", False, "Müller^Hans", None, "+xe",
             "ISO_IR 100"),
            ("declared Latin-1, Polish name", "ISO_IR 100", True, POLISH, None, "+xe",
             "ISO_IR 192"),
            ("undeclared Latin-1, Turkish name, implicit VR", "ISO_IR 100", False, TURKISH,
             ["dcmconv", "+ti"], "+xi", "ISO_IR 192"),
            ("undeclared Latin-1, Turkish name, JPEG", "ISO_IR 100", False, TURKISH,
             ["dcmcjpeg", "+eb"], "+xy", "ISO_IR 192"),
            ("undeclared Latin-1, Turkish name, deflated", "ISO_IR 100", False, TURKISH,
             ["dcmconv", "+td"], "+xd", "ISO_IR 192"),
        ]
        for name, encoding, declare, new_name, tool, preference, arrived_set in cases:
            with self.subTest(name):
                source = self.texts_image(name.replace(" ", "-").replace(",", ""), encoding,
                                          declare, tool)
                before = digest(source)
                with StoreScp(preference) as scp:
                    answer = send([source], scp.port, {**LOCAL, "patientName": new_name})
                    self.assertEqual(answer["value"], {"sent": 1, "failed": 0, "errors": []})
                    received = self.dir / "received.dcm"
                    shutil.copyfile(scp.received()[0], received)
                    got = pydicom.dcmread(received)
                self.assertEqual(digest(source), before, "the source file changed")
                self.assertEqual(got.SpecificCharacterSet, arrived_set)
                self.assertEqual(str(got.PatientName), new_name)
                self.assertEqual(got.StudyDescription, "Schädel nativ")
                self.assertEqual(got.ProcedureCodeSequence[0].CodeMeaning, "Schädel nativ")
                self.assertEqual(got.InstitutionName, "Krankenhaus Nord")
                old = got.OriginalAttributesSequence[-1].ModifiedAttributesSequence[0]
                self.assertEqual(str(old.PatientName), "Köhler^Jörg")
                self.assertEqual(got.PixelData, pydicom.dcmread(source).PixelData)
                self.assertEqual(got.file_meta.TransferSyntaxUID,
                                 pydicom.dcmread(source).file_meta.TransferSyntaxUID)
                # What arrived reads the same in DCMTK.
                dumped = subprocess.run(["dcmdump", "+U8", str(received)], check=True,
                                        capture_output=True, text=True).stdout
                self.assertIn("Schädel nativ", dumped)
                self.assertIn(new_name, dumped)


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
