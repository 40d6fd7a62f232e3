"""A deflated file for a node that takes only Implicit VR Little Endian (storescp +xi) is
converted while it inflates: what arrives holds every element of the file, sequences
of defined and undefined length included (and the new patient's, when the send names
one), and the send's peak memory (tarvolin-invoke and the helpers it started) stays
under 64 MB for a data set that inflates to 128 MiB, with and without a new patient."""

import itertools
import json
import struct
import zlib
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from pydicom import dcmread

from peers.pacs import StoreScp
from support import INVOKE, hostile_dicom, invoke_ok, sanitized_build
from support.dicom_data import make_image

IMPLICIT_VR_LE = "1.2.840.10008.1.2"
LOCAL = {"patientId": "P-000318", "patientName": "Muster^Hans", "patientBirthDate": "19600201",
         "patientSex": "M", "issuerOfPatientId": None}


def large_deflated(inflated_mib):
    """A deflated data set whose patient comes first and pixel data of zeros,
    `inflated_mib` MiB inflated, after it: a few hundred KB on disk."""
    mib = 1024 * 1024
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    out = [packer.compress(hostile_dicom.identity()),
           packer.compress(struct.pack("<HH2sHI", 0x7FE0, 0x0010, b"OB", 0, inflated_mib * mib))]
    zeros = b"\0" * mib
    out += [packer.compress(zeros) for _ in range(inflated_mib)]
    out.append(packer.flush())
    return hostile_dicom.part10(b"".join(out), hostile_dicom.DEFLATED_LE)


def deflate(source, target):
    subprocess.run(["dcmconv", "+td", str(source), str(target)], check=True, capture_output=True)
    return target


class DeflatedToImplicit(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="dederu-deflated-implicit-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def write(self, name, data):
        path = self.dir / name
        path.write_bytes(data)
        return path

    def test_every_element_arrives_as_implicit_vr(self):
        image = self.dir / "image.dcm"
        make_image(image, rows=32, columns=32)
        cases = {
            "image": deflate(image, self.dir / "image-deflated.dcm"),
            "sequences of undefined length": self.write(
                "undefined.dcm", hostile_dicom.deep_file(20, deflated=True)),
            "sequences of defined length": self.write(
                "defined.dcm", hostile_dicom.deep_file(20, defined_length=True, deflated=True)),
        }
        for (label, path), patient in itertools.product(cases.items(), (None, LOCAL)):
            with self.subTest(label, patient=patient), StoreScp("+xi") as node:
                request = {"files": [str(path)], "aet": node.aet, "host": "127.0.0.1",
                           "port": node.port}
                if patient:
                    request["patient"] = patient
                self.assertEqual(invoke_ok("dicom_send", {"request": request}),
                                 {"sent": 1, "failed": 0, "errors": []})
                [received] = node.received()
                arrived = dcmread(received)
                self.assertEqual(arrived.file_meta.TransferSyntaxUID, IMPLICIT_VR_LE)
                original = dcmread(path)
                if patient:
                    self.assertEqual((arrived.PatientID, arrived.PatientName),
                                     ("P-000318", "Muster^Hans"))
                untouched = [e for e in original if e.tag.group not in (0x0010, 0x0012)]
                self.assertTrue(untouched)
                for element in untouched:
                    self.assertEqual(arrived[element.tag].value, element.value, element.tag)

    @unittest.skipIf(sanitized_build(), "AddressSanitizer's own memory is not the program's peak")
    def test_peak_memory_stays_under_64_mb_for_a_large_data_set(self):
        bomb = self.write("large.dcm", large_deflated(128))
        for patient in (None, LOCAL):
            with self.subTest(patient=patient):
                self.assert_peak_under_64_mb(bomb, patient)

    def assert_peak_under_64_mb(self, bomb, patient):
        with StoreScp("+xi", "--ignore") as node:
            request = {"request": {"files": [str(bomb)], "aet": node.aet, "host": "127.0.0.1",
                                   "port": node.port}}
            if patient:
                request["request"]["patient"] = patient
            proc = subprocess.Popen([str(INVOKE), "dicom_send", json.dumps(request)],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            answer = proc.stdout.read()
            proc.stdout.close()
            # The child's peak, with those of the processes it started and waited for.
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = 0
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertEqual(json.loads(answer)["value"], {"sent": 1, "failed": 0, "errors": []})
        peak_kib = usage.ru_maxrss
        self.assertLess(peak_kib, 64 * 1000, f"peak {peak_kib} KiB")


if __name__ == "__main__":
    unittest.main()
