"""dicom_find_patients and dicom_find_study through tarvolin-invoke against Orthanc
(loaded by C-STORE first), and a scripted node for a Study-Root-only node, more than
200 matches, failures and hostile answers."""

import select
import shutil
import struct
import tempfile
import unittest
from pathlib import Path

import pydicom

from peers.fake_scp import FakeScp, _pdu, encode_command, encode_element
from peers.pacs import DcmQrScp, Orthanc
from peers.tls import Pki
from support import invoke
from support.dicom_data import make_image

PATIENT_ROOT = "1.2.840.10008.5.1.4.1.2.1.1"
STUDY_ROOT = "1.2.840.10008.5.1.4.1.2.2.1"
IMPLICIT_VR_LE = "1.2.840.10008.1.2"


def find_patients(port, aet="PACS", **keys):
    request = {"aet": aet, "host": "127.0.0.1", "port": port, **keys}
    return invoke("dicom_find_patients", {"request": request}, timeout=300)


def find_study(port, uid, aet="PACS"):
    request = {"aet": aet, "host": "127.0.0.1", "port": port, "studyInstanceUID": uid}
    return invoke("dicom_find_study", {"request": request}, timeout=300)


def value(answer):
    if not answer["ok"]:
        raise AssertionError(answer["error"])
    return answer["value"]


class FindScp(FakeScp):
    """Answers each C-FIND with the scripted identifiers as pending answers, then the
    final status; a C-CANCEL ends the answers with Status FE00. `answers` is a list of
    identifiers, or a callable giving the next one (None when done)."""

    def __init__(self, answers=(), final=0x0000, raw_answers=(), **kwargs):
        kwargs.setdefault("accept", lambda abstract, syntaxes: IMPLICIT_VR_LE)
        super().__init__(**kwargs)
        self.answers = answers
        self.final = final
        self.raw_answers = list(raw_answers)
        self.cancelled = False

    def _reply(self, conn, ctx, field, status, data=None):
        elements = {0x0002: STUDY_ROOT.encode(), 0x0100: struct.pack("<H", field),
                    0x0120: struct.pack("<H", 1),
                    0x0800: struct.pack("<H", 0x0101 if data is None else 0x0000),
                    0x0900: struct.pack("<H", status)}
        pdv = bytes([ctx, 0x03]) + encode_command(elements)
        body = struct.pack(">I", len(pdv)) + pdv
        if data is not None:
            dpdv = bytes([ctx, 0x02]) + data
            body += struct.pack(">I", len(dpdv)) + dpdv
        conn.sendall(_pdu(0x04, body))

    def _finish(self, conn, message):
        field, = struct.unpack("<H", message["command"].get((0, 0x0100), b"\0\0"))
        if field == 0x0FFF:
            self.messages.append(message)
            self.cancelled = True
            return
        if field != 0x0020 or self.responses:
            return super()._finish(conn, message)
        self.messages.append(message)
        ctx = message["context"]
        for raw in self.raw_answers:
            conn.sendall(raw(ctx))
        answers = iter(self.answers) if not callable(self.answers) else iter(self.answers, None)
        final = self.final
        for data in answers:
            self._reply(conn, ctx, 0x8020, 0xFF00, data)
            # A C-CANCEL may arrive while answers are still going out.
            if select.select([conn], [], [], 0)[0]:
                final = 0xFE00
                break
        self._reply(conn, ctx, 0x8020, final)


def study_root_only(abstract, syntaxes):
    return IMPLICIT_VR_LE if abstract == STUDY_ROOT else None


PATIENTS = [("Muster^Max", "4711", "19600201", "ISO_IR 100"),
            ("Müller^Änne", "4712", "19700101", "ISO_IR 100"),
            ("Jörgensen^Jörg", "4713", "19800315", "ISO_IR 192")]


def load_patients(folder, port, aet, patients=PATIENTS, second_study_of=None):
    """Stores one study per patient by C-STORE (two for `second_study_of`); returns the
    Study Instance UID of each patient's first study."""
    studies = {}
    files = []
    for n, (name, pid, birth, charset) in enumerate(patients):
        for extra in range(2 if pid == second_study_of else 1):
            path = Path(folder) / f"p{n}-{extra}.dcm"
            make_image(path, seed=n, rows=8, columns=8)
            ds = pydicom.dcmread(path)
            ds.SpecificCharacterSet = charset
            ds.PatientName = name
            ds.PatientID = pid
            ds.PatientBirthDate = birth
            ds.PatientSex = "F"
            ds.StudyDescription = f"CT Thorax {n}"
            ds.StudyDate = "20260101"
            ds.save_as(path, write_like_original=False)
            studies.setdefault(pid, ds.StudyInstanceUID)
            files.append(str(path))
    sent = invoke("dicom_send", {"request": {"files": files, "aet": aet, "host": "127.0.0.1",
                                             "port": port}}, timeout=300)
    assert sent["ok"] and sent["value"]["sent"] == len(files), sent
    return studies


class FindInOrthanc(unittest.TestCase):
    """Three patients, one stored in Latin-1 and one in UTF-8, searched in Orthanc."""

    @classmethod
    def setUpClass(cls):
        cls.dir = Path(tempfile.mkdtemp(prefix="dicom-find-"))
        cls.pacs = Orthanc().__enter__()
        cls.studies = load_patients(cls.dir, cls.pacs.dicom_port, cls.pacs.aet)

    @classmethod
    def tearDownClass(cls):
        cls.pacs.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_searches(self):
        cases = [
            ({"patientName": "Must*"}, ["4711"]),
            ({"patientName": "M?ster*"}, ["4711"]),
            ({"patientName": "Müller^Änne"}, ["4712"]),
            ({"patientName": "Jörg*"}, ["4713"]),
            ({"patientId": "4712"}, ["4712"]),
            ({"patientBirthDate": "19800315"}, ["4713"]),
            ({"patientName": "Nobody*"}, []),
            ({}, ["4711", "4712", "4713"]),
        ]
        for keys, ids in cases:
            with self.subTest(keys=keys):
                found = value(find_patients(self.pacs.dicom_port, "ORTHANC", **keys))
                self.assertFalse(found["truncated"])
                self.assertEqual(sorted(p["patientId"] for p in found["patients"]), ids)

    def test_names_arrive_decoded_from_their_character_set(self):
        found = value(find_patients(self.pacs.dicom_port, "ORTHANC", patientId="4712"))
        self.assertEqual(found["patients"], [{
            "patientId": "4712", "issuerOfPatientId": "", "patientName": "Müller^Änne",
            "patientBirthDate": "19700101", "patientSex": "F", "studies": 1, "refusal": None}])
        found = value(find_patients(self.pacs.dicom_port, "ORTHANC", patientId="4713"))
        self.assertEqual(found["patients"][0]["patientName"], "Jörgensen^Jörg")

    def test_find_study_held_and_unknown(self):
        self.assertEqual(value(find_study(self.pacs.dicom_port, self.studies["4711"], "ORTHANC")), {
            "patientId": "4711", "issuerOfPatientId": "", "patientName": "Muster^Max",
            "patientBirthDate": "19600201", "studyDate": "20260101",
            "studyDescription": "CT Thorax 0",
            "patients": [{"patientId": "4711", "issuerOfPatientId": "", "patientName": "Muster^Max"}]})
        self.assertIsNone(value(find_study(self.pacs.dicom_port, "1.2.3.4.5.6.7", "ORTHANC")))

    def test_find_study_names_every_patient_that_holds_it(self):
        # One study stored under two patients, in a node of its own (the searches above
        # count every patient): Orthanc keeps both and answers for each.
        folder = Path(tempfile.mkdtemp(prefix="dicom-find-two-", dir=self.dir))
        files = []
        for n, (pid, issuer, name) in enumerate([("4711", None, "Muster^Max"),
                                                 ("EXT-999", "KLINIK", "Beispiel^Erika")]):
            path = folder / f"{n}.dcm"
            make_image(path, seed=n, rows=8, columns=8)
            ds = pydicom.dcmread(path)
            ds.StudyInstanceUID = "1.2.826.0.1.3680043.2.1143.77"
            ds.PatientID, ds.PatientName = pid, name
            if issuer:
                ds.IssuerOfPatientID = issuer
            ds.save_as(path, write_like_original=False)
            files.append(str(path))
        with Orthanc() as pacs:
            sent = invoke("dicom_send", {"request": {"files": files, "aet": pacs.aet,
                                                     "host": "127.0.0.1",
                                                     "port": pacs.dicom_port}}, timeout=300)
            self.assertEqual(value(sent)["sent"], 2)
            held = value(find_study(pacs.dicom_port, "1.2.826.0.1.3680043.2.1143.77", pacs.aet))
        self.assertEqual(sorted((p["patientId"], p["issuerOfPatientId"], p["patientName"])
                                for p in held["patients"]),
                         [("4711", "", "Muster^Max"), ("EXT-999", "KLINIK", "Beispiel^Erika")])
        # The first answer's keys stay those of one of them.
        first = {k: held[k] for k in ("patientId", "issuerOfPatientId", "patientName")}
        self.assertIn(first, held["patients"])


class FindOverTls(unittest.TestCase):
    """The query goes through the node's one connection, TLS included."""

    def test_orthanc_over_tls_answers_the_search(self):
        folder = Path(tempfile.mkdtemp(prefix="dicom-find-tls-"))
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
            files = []
            for n in range(2):
                path = folder / f"p{n}.dcm"
                make_image(path, seed=n, rows=8, columns=8)
                files.append(str(path))
            sent = invoke("dicom_send", {"request": {
                "files": files, "aet": node.aet, "host": "127.0.0.1",
                "port": node.dicom_port, "tls": tls}}, timeout=120)
            self.assertEqual(value(sent)["sent"], 2)
            found = value(find_patients(node.dicom_port, node.aet, patientId="4711", tls=tls))
            self.assertEqual([p["patientId"] for p in found["patients"]], ["4711"])
            self.assertEqual(found["patients"][0]["studies"], 2)
            # Plain TCP to a node that speaks TLS fails with the connection's own text.
            plain = find_patients(node.dicom_port, node.aet, patientId="4711")
            self.assertFalse(plain["ok"])
            self.assertIn(f"127.0.0.1:{node.dicom_port}", plain["error"])


class FindInDcmQrScp(unittest.TestCase):
    """DCMTK's query node with its own configuration, loaded by C-STORE."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="dicom-find-qr-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_searches_by_name_id_and_birth_date(self):
        with DcmQrScp() as node:
            load_patients(self.dir, node.port, node.aet)
            cases = [
                ({"patientName": "Must*"}, ["4711"]),
                ({"patientName": "M?ster*"}, ["4711"]),
                ({"patientId": "4712"}, ["4712"]),
                ({"patientBirthDate": "19800315"}, ["4713"]),
                ({}, ["4711", "4712", "4713"]),
            ]
            for keys, ids in cases:
                with self.subTest(keys=keys):
                    found = value(find_patients(node.port, node.aet, **keys))
                    self.assertEqual(sorted(p["patientId"] for p in found["patients"]), ids)
            names = {p["patientId"]: p["patientName"]
                     for p in value(find_patients(node.port, node.aet))["patients"]}
            self.assertEqual(names, {"4711": "Muster^Max", "4712": "Müller^Änne",
                                     "4713": "Jörgensen^Jörg"})

    def test_study_root_only_node_folds_studies_into_patients(self):
        with DcmQrScp("-QP") as node:
            studies = load_patients(self.dir, node.port, node.aet, second_study_of="4711")
            found = value(find_patients(node.port, node.aet, patientName="M*"))
            self.assertEqual(sorted((p["patientId"], p["studies"]) for p in found["patients"]),
                             [("4711", 2), ("4712", 1)])
            held = value(find_study(node.port, studies["4712"], node.aet))
            self.assertEqual((held["patientId"], held["patientName"]), ("4712", "Müller^Änne"))
            self.assertIsNone(value(find_study(node.port, "1.2.3.4.5.6.7", node.aet)))

    def test_more_than_200_patients_are_cut_with_a_cancel(self):
        many = [(f"Viele^Patient{n:03d}", f"V{n:03d}", "19900101", "ISO_IR 100")
                for n in range(205)]
        with DcmQrScp() as node:
            load_patients(self.dir, node.port, node.aet, patients=many)
            found = value(find_patients(node.port, node.aet, patientName="Viele*"))
            self.assertTrue(found["truncated"])
            self.assertEqual(len(found["patients"]), 200)
            # The association ended cleanly: the node answers the next query.
            self.assertEqual(len(value(find_patients(node.port, node.aet,
                                                     patientId="V204"))["patients"]), 1)


class FindAtScriptedNodes(unittest.TestCase):
    def test_study_root_only_node_folds_studies_into_patients(self):
        answers = [identifier_of("4711", b"Muster^Max", "1.2.1"),
                   identifier_of("4711", b"Muster^Max", "1.2.2"),
                   identifier_of("4712", b"M\xfcller^\xc4nne", "1.2.3", charset=b"ISO_IR 100")]
        with FindScp(answers=answers, accept=study_root_only) as scp:
            found = value(find_patients(scp.port, patientName="M*"))
        self.assertEqual(found, {"truncated": False, "leftOut": 0, "patients": [
            {"patientId": "4711", "issuerOfPatientId": "", "patientName": "Muster^Max",
             "patientBirthDate": "", "patientSex": "", "studies": 2, "refusal": None},
            {"patientId": "4712", "issuerOfPatientId": "", "patientName": "Müller^Änne",
             "patientBirthDate": "", "patientSex": "", "studies": 1, "refusal": None}]})
        query = scp.messages[0]
        self.assertEqual(query["command"][(0, 0x0002)].rstrip(b"\0").decode(), STUDY_ROOT)

    def test_more_than_200_patients_end_with_a_cancel(self):
        counter = iter(range(100000))

        def next_answer():
            n = next(counter)
            return identifier_of(f"ID{n}", b"Many^Patients", f"1.2.{n}")
        with FindScp(answers=next_answer, accept=study_root_only) as scp:
            found = value(find_patients(scp.port, patientName="*"))
        self.assertTrue(found["truncated"])
        self.assertEqual(len(found["patients"]), 200)
        self.assertTrue(scp.cancelled)

    def test_answers_that_break_their_vr_are_left_out(self):
        good = identifier_of("4711", b"Muster^Max", "1.2.1")
        cases = [
            ("an ID past 64 characters", identifier_of("X" * 65, b"Muster^Max", "1.2.2")),
            ("a name group past 64 characters", identifier_of("4712", b"M" * 65 + b"^Max", "1.2.3")),
            ("a backslash in the ID", identifier_of("47\\12", b"Muster^Max", "1.2.4")),
            ("a control character in the name", identifier_of("4713", b"Muster\x01^Max", "1.2.5")),
            ("a tab in the issuer", identifier_of("4714", b"Muster^Max", "1.2.6",
                                                  extra={(0x0010, 0x0021): b"KLI\tNIK"})),
            ("a birth date that is none", identifier_of("4715", b"Muster^Max", "1.2.7",
                                                        extra={(0x0010, 0x0030): b"1.2.1960"})),
        ]
        for what, broken in cases:
            with self.subTest(what=what):
                with FindScp(answers=[broken, good], accept=study_root_only) as scp:
                    found = value(find_patients(scp.port, patientName="M*"))
                self.assertEqual(found["leftOut"], 1)
                self.assertEqual([p["patientId"] for p in found["patients"]], ["4711"])
        # A long name held in three groups of up to 64 each keeps its VR.
        name = "=".join(["M" * 60 + "^Max"] * 3).encode()
        with FindScp(answers=[identifier_of("4716", name, "1.2.8")], accept=study_root_only) as scp:
            found = value(find_patients(scp.port, patientName="M*"))
        self.assertEqual((found["leftOut"], len(found["patients"])), (0, 1))

    def test_a_match_the_send_would_refuse_says_why(self):
        answers = [identifier_of("", b"Ohne^Id", "1.2.1"),
                   identifier_of("4711", b"Muster^Max", "1.2.2", extra={(0x0010, 0x0040): b"U"}),
                   identifier_of("4712", b"Muster^Moritz", "1.2.3",
                                 extra={(0x0010, 0x0030): b"19601341"}),
                   identifier_of("4713", b"Muster^Anna", "1.2.4", extra={(0x0010, 0x0040): b"F"})]
        with FindScp(answers=answers, accept=study_root_only) as scp:
            found = value(find_patients(scp.port, patientName="*"))
        self.assertEqual([(p["patientId"], p["refusal"]) for p in found["patients"]], [
            ("", "Ungültiger Patient: Patienten-ID ist leer"),
            ("4711", "Ungültiger Patient: Geschlecht ist nicht M, F oder O"),
            ("4712", "Ungültiger Patient: Geburtsdatum ist kein Datum JJJJMMTT"),
            ("4713", None)])

    def test_find_study_reads_every_answer_up_to_its_cap(self):
        answers = [identifier_of("4711", b"Muster^Max", "1.2.9"),
                   identifier_of("4711", b"Muster^Max", "1.2.9"),
                   identifier_of("EXT-999", b"Beispiel^Erika", "1.2.9")]
        with FindScp(answers=answers, accept=study_root_only) as scp:
            held = value(find_study(scp.port, "1.2.9"))
        self.assertEqual(held["patientId"], "4711")
        self.assertEqual([p["patientId"] for p in held["patients"]], ["4711", "EXT-999"])
        self.assertFalse(scp.cancelled)
        # A node that answers without end is cancelled after 1000 answers.
        counter = iter(range(5000))

        def next_answer():
            n = next(counter)
            return identifier_of(f"ID{n}", b"Many^Patients", "1.2.9")
        with FindScp(answers=next_answer, accept=study_root_only) as scp:
            held = value(find_study(scp.port, "1.2.9"))
        self.assertTrue(scp.cancelled)
        self.assertEqual(len(held["patients"]), 1000)

    def test_failures_name_the_node(self):
        def garbage(ctx):
            pdv = bytes([ctx, 0x03]) + b"\x01\x02\x03"
            return _pdu(0x04, struct.pack(">I", len(pdv)) + pdv)
        cases = [
            ({"final": 0xA700}, "C-FIND bei 127.0.0.1:{port} fehlgeschlagen (Status A700H)"),
            ({"accept": lambda a, s: None},
             "127.0.0.1:{port} bietet keine Patientensuche an (weder Patient Root noch Study Root)"),
            ({"raw_answers": [garbage]}, "Ungültige C-FIND-Antwort von 127.0.0.1:{port}: "),
            ({"answers": [b"\x10\x00\x10\x00\xff\xff\xff\x7f"]},
             "Ungültige C-FIND-Antwort von 127.0.0.1:{port}: "),
        ]
        for options, error in cases:
            with self.subTest(options=options):
                with FindScp(**options) as scp:
                    answer = find_patients(scp.port, patientName="*")
                self.assertFalse(answer["ok"])
                self.assertTrue(answer["error"].startswith(error.format(port=scp.port)),
                                answer["error"])

    def test_invalid_searches_are_refused_before_connecting(self):
        cases = [
            ({"patientBirthDate": "1.2.1960"},
             "Ungültige Suche: Geburtsdatum „1.2.1960“ ist kein Datum JJJJMMTT"),
            ({"patientName": "A\\B"}, "Ungültige Suche: Name enthält Steuerzeichen oder „\\“"),
            ({"patientId": "Ä" * 65}, "Ungültige Suche: Patienten-ID ist länger als 64 Zeichen"),
        ]
        with FindScp() as scp:
            for keys, error in cases:
                with self.subTest(keys=keys):
                    self.assertEqual(find_patients(scp.port, **keys), {"ok": False, "error": error})
            self.assertEqual(scp.associations, [])


def identifier_of(pid, name, uid, charset=None, extra=None):
    values = {(0x0008, 0x0052): b"STUDY", (0x0010, 0x0010): name,
              (0x0010, 0x0020): pid.encode(), (0x0020, 0x000D): uid.encode(), **(extra or {})}
    if charset:
        values[(0x0008, 0x0005)] = charset
    return b"".join(encode_element(g, e, v if len(v) % 2 == 0 else v + b" ")
                    for (g, e), v in sorted(values.items()))


if __name__ == "__main__":
    unittest.main()
