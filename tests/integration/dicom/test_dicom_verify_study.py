"""dicom_verify_study through tarvolin-invoke: what a node holds of a study just sent.
Orthanc (in full, instances deleted through its REST API, another patient, TLS),
dcmqrscp at IMAGE level, a scripted Study-Root node that refuses IMAGE level, and a
node without C-FIND."""

import json
import shutil
import struct
import tempfile
import unittest
import urllib.request
from pathlib import Path

import pydicom
from pydicom.uid import generate_uid

from peers.pacs import DcmQrScp, Orthanc, StoreScp
from peers.tls import Pki
from support import invoke
from support.dicom_data import make_image
from test_dicom_find import FindScp, identifier_of, study_root_only


def value(answer):
    if not answer["ok"]:
        raise AssertionError(answer["error"])
    return answer["value"]


def make_study(folder, count, patient_id="4711", series=2):
    """One study of `count` images over `series` series; returns (study uid, files,
    SOP Instance UIDs)."""
    study = generate_uid()
    series_uids = [generate_uid() for _ in range(series)]
    files, sops = [], []
    for n in range(count):
        path = Path(folder) / f"{study[-8:]}-{n}.dcm"
        sops.append(make_image(path, seed=n, rows=8, columns=8, study_uid=study,
                               series_uid=series_uids[n % series], instance_number=n + 1,
                               patient_id=patient_id))
        files.append(str(path))
    return study, files, sops


def send(port, aet, files, **node):
    sent = invoke("dicom_send", {"request": {"files": files, "aet": aet, "host": "127.0.0.1",
                                             "port": port, **node}}, timeout=300)
    assert value(sent)["sent"] == len(files), sent


def verify(port, aet, study, sops, **extra):
    request = {"aet": aet, "host": "127.0.0.1", "port": port, "studyInstanceUID": study,
               "sopInstanceUIDs": sops, **extra}
    return invoke("dicom_verify_study", {"request": request}, timeout=300)


def orthanc_delete_instance(pacs, sop):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    base = f"http://127.0.0.1:{pacs.http_port}"
    lookup = urllib.request.Request(f"{base}/tools/lookup", data=sop.encode(), method="POST")
    with opener.open(lookup, timeout=30) as answer:
        found = json.loads(answer.read())
    (instance,) = [f["ID"] for f in found if f["Type"] == "Instance"]
    with opener.open(urllib.request.Request(f"{base}/instances/{instance}", method="DELETE"),
                     timeout=30):
        pass


class VerifyInOrthanc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = Path(tempfile.mkdtemp(prefix="dicom-verify-"))
        cls.pacs = Orthanc().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.pacs.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_study_held_in_full_is_confirmed_under_its_patient(self):
        study, files, sops = make_study(self.dir, 5)
        send(self.pacs.dicom_port, self.pacs.aet, files)
        checked = value(verify(self.pacs.dicom_port, self.pacs.aet, study, sops,
                               patientId="4711"))
        self.assertEqual(checked, {"confirmed": True, "byInstance": True, "sent": 5,
                                   "missing": [], "missingCount": 0, "heldUnder": ["4711"],
                                   "otherPatients": [], "uncheckable": None})

    def test_instances_deleted_after_the_send_are_named_missing(self):
        study, files, sops = make_study(self.dir, 6)
        send(self.pacs.dicom_port, self.pacs.aet, files)
        for sop in (sops[1], sops[4]):
            orthanc_delete_instance(self.pacs, sop)
        checked = value(verify(self.pacs.dicom_port, self.pacs.aet, study, sops))
        self.assertFalse(checked["confirmed"])
        self.assertEqual(checked["missing"], [sops[1], sops[4]])
        self.assertEqual(checked["missingCount"], 2)
        # Sent back, the study is confirmed again.
        send(self.pacs.dicom_port, self.pacs.aet, [files[1], files[4]])
        self.assertTrue(value(verify(self.pacs.dicom_port, self.pacs.aet, study,
                                     sops))["confirmed"])

    def test_study_held_under_another_patient_names_it(self):
        study, files, sops = make_study(self.dir, 2, patient_id="0815")
        send(self.pacs.dicom_port, self.pacs.aet, files)
        checked = value(verify(self.pacs.dicom_port, self.pacs.aet, study, sops,
                               patientId="4711"))
        self.assertFalse(checked["confirmed"])
        self.assertEqual(checked["missing"], [])
        self.assertEqual(checked["heldUnder"], ["0815"])
        self.assertEqual(checked["otherPatients"], ["0815"])

    def test_study_not_held_misses_every_instance(self):
        sops = [generate_uid(), generate_uid()]
        checked = value(verify(self.pacs.dicom_port, self.pacs.aet, generate_uid(), sops))
        self.assertEqual((checked["confirmed"], checked["missing"], checked["heldUnder"]),
                         (False, sops, []))

    def test_hostile_requests_fail_before_any_query(self):
        cases = [
            ("1.2.3\\4", ["1.2"], "keine Study Instance UID"),
            ("1.2.3", ["1.2", "x"], "„x“ ist keine SOP Instance UID"),
            ("1.2.3", ["1." + "2" * 70], "keine SOP Instance UID"),
        ]
        for study, sops, text in cases:
            with self.subTest(text=text):
                answer = verify(self.pacs.dicom_port, self.pacs.aet, study, sops)
                self.assertFalse(answer["ok"])
                self.assertIn(text, answer["error"])


class VerifyOverTls(unittest.TestCase):
    def test_orthanc_over_tls_confirms(self):
        folder = Path(tempfile.mkdtemp(prefix="dicom-verify-tls-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        pki = Pki(folder)
        ca = pki.ca("Praxis Test-CA")
        server = pki.certificate("server", ca)
        client = pki.certificate("client", ca, name="DEDERU", hosts=())
        tls = {"caFile": str(ca.cert), "certFile": str(client.cert), "keyFile": str(client.key)}
        config = {"DicomTlsEnabled": True, "DicomTlsCertificate": str(server.cert),
                  "DicomTlsPrivateKey": str(server.key),
                  "DicomTlsTrustedCertificates": str(ca.cert),
                  "DicomTlsRemoteCertificateRequired": True}
        with Orthanc(config=config) as node:
            study, files, sops = make_study(folder, 2)
            send(node.dicom_port, node.aet, files, tls=tls)
            self.assertTrue(value(verify(node.dicom_port, node.aet, study, sops,
                                         tls=tls))["confirmed"])


class VerifyInDcmQrScp(unittest.TestCase):
    def test_image_level_names_the_instances(self):
        folder = Path(tempfile.mkdtemp(prefix="dicom-verify-qr-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        with DcmQrScp() as node:
            study, files, sops = make_study(folder, 4)
            send(node.port, node.aet, files[:3])
            checked = value(verify(node.port, node.aet, study, sops, patientId="4711"))
            self.assertEqual((checked["confirmed"], checked["byInstance"], checked["missing"],
                              checked["heldUnder"]), (False, True, [sops[3]], ["4711"]))


class StudyLevelOnly(FindScp):
    """A Study-Root node that answers at STUDY level with the number of the study's
    instances and refuses IMAGE level queries (Status A900)."""

    def __init__(self, study, count, **kwargs):
        super().__init__(accept=study_root_only, **kwargs)
        number = str(count).encode()
        self.answers = [identifier_of("4711", b"Muster^Max", study,
                                      extra={(0x0020, 0x1208): number})]

    def _finish(self, conn, message):
        field, = struct.unpack("<H", message["command"].get((0, 0x0100), b"\0\0"))
        if field == 0x0020 and b"IMAGE" in message["data"]:
            self.messages.append(message)
            self._reply(conn, message["context"], 0x8020, 0xA900)
            return
        super()._finish(conn, message)


class StudyLevelFallback(unittest.TestCase):
    def test_count_stands_for_the_instances(self):
        study = generate_uid()
        sops = [generate_uid() for _ in range(3)]
        cases = [(3, True, 0), (1, False, 2), (5, True, 0)]
        for count, confirmed, missing in cases:
            with self.subTest(count=count), StudyLevelOnly(study, count) as node:
                checked = value(verify(node.port, "PACS", study, sops))
                self.assertEqual((checked["confirmed"], checked["byInstance"],
                                  checked["missing"], checked["missingCount"],
                                  checked["uncheckable"]),
                                 (confirmed, False, [], missing, None))

    def test_no_count_either_is_uncheckable(self):
        study = generate_uid()
        with StudyLevelOnly(study, 1) as node:
            node.answers = [identifier_of("4711", b"Muster^Max", study)]
            checked = value(verify(node.port, "PACS", study, [generate_uid()]))
        self.assertFalse(checked["confirmed"])
        self.assertEqual(checked["uncheckable"],
                         f"127.0.0.1:{node.port} beantwortet keine Suche auf Ebene IMAGE "
                         "(Status A900H) und nennt auch die Zahl der Bilder nicht")


class NodeWithoutFind(unittest.TestCase):
    def test_store_only_node_is_uncheckable(self):
        with StoreScp() as node:
            checked = value(verify(node.port, "STORESCP", generate_uid(), [generate_uid()]))
        self.assertFalse(checked["confirmed"])
        self.assertEqual(checked["uncheckable"],
                         f"127.0.0.1:{node.port} bietet keine Studiensuche an (Study Root)")


if __name__ == "__main__":
    unittest.main()
