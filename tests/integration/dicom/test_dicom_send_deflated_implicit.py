"""A deflated file for a node that takes only Implicit VR Little Endian (storescp +xi) is
converted while it inflates: what arrives holds every element of the file, sequences
of defined and undefined length included, and the send's peak memory (tarvolin-invoke
and the helpers it started) stays under 64 MB for a data set that inflates to 128 MiB."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from pydicom import dcmread

from peers.pacs import StoreScp
from support import INVOKE, hostile_dicom, invoke_ok
from support.dicom_data import make_image

IMPLICIT_VR_LE = "1.2.840.10008.1.2"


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
        for label, path in cases.items():
            with self.subTest(label), StoreScp("+xi") as node:
                request = {"files": [str(path)], "aet": node.aet, "host": "127.0.0.1",
                           "port": node.port}
                self.assertEqual(invoke_ok("dicom_send", {"request": request}),
                                 {"sent": 1, "failed": 0, "errors": []})
                [received] = node.received()
                arrived = dcmread(received)
                self.assertEqual(arrived.file_meta.TransferSyntaxUID, IMPLICIT_VR_LE)
                original = dcmread(path)
                self.assertEqual(len(arrived), len(original))
                for element in original:
                    self.assertEqual(arrived[element.tag].value, element.value, element.tag)

    def test_peak_memory_stays_under_64_mb_for_a_large_data_set(self):
        bomb = self.write("bomb.dcm", hostile_dicom.deflated_bomb(128, pieces=True))
        with StoreScp("+xi", "--ignore") as node:
            request = {"request": {"files": [str(bomb)], "aet": node.aet, "host": "127.0.0.1",
                                   "port": node.port}}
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
