"""dicom_send through tarvolin-invoke against storescp, Orthanc and the fake node."""

import shutil
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

import pydicom

from peers.fake_scp import FakeScp, message_id, uid
from peers.pacs import Orthanc, StoreScp
from support import free_port, invoke, invoke_ok
from support.dicom_data import (CT_IMAGE_STORAGE, EXPLICIT_VR_LE, IMPLICIT_VR_LE, JPEG_BASELINE,
                                MR_IMAGE_STORAGE, make_image, make_jpeg_baseline, make_text_file)

REFUSED_WORDS = ("Senden fehlgeschlagen: ", "Datenstrom fehlgeschlagen: ",
                 "Antwort fehlgeschlagen: ")


def send(files, port, aet="PACS", **extra):
    request = {"files": [str(f) for f in files], "aet": aet, "host": "127.0.0.1", "port": port,
               **extra}
    return invoke("dicom_send", {"request": request}, timeout=300)


def send_ok(files, port, **extra):
    answer = send(files, port, **extra)
    if not answer["ok"]:
        raise AssertionError(answer["error"])
    return answer["value"]


def data_set_offset(path):
    """Where the data set starts in a Part 10 file (after the file meta information)."""
    with open(path, "rb") as f:
        pydicom.filereader.read_preamble(f, False)
        pydicom.filereader._read_file_meta_info(f)
        return f.tell()


class SendTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="dicom-send-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def image(self, name, **kwargs):
        path = self.dir / name
        make_image(path, **kwargs)
        return path

    def text(self, name="readme.txt"):
        return make_text_file(self.dir / name)


class SendReadingTheList(SendTestCase):
    def test_empty_list_returns_nothing_without_connecting(self):
        with FakeScp() as scp:
            self.assertEqual(send_ok([], scp.port), {"sent": 0, "failed": 0, "errors": []})
        self.assertEqual(scp.associations, [])

    def test_list_of_unreadable_files_reports_each_without_connecting(self):
        text = self.text()
        missing = self.dir / "missing.dcm"
        wrong_syntax = self.image("odd.dcm")
        data = bytearray(wrong_syntax.read_bytes())
        at = data.index(b"1.2.840.10008.1.2.1\0")
        data[at:at + 20] = b"1.2.3.4.5.6.7.8.9.10"
        wrong_syntax.write_bytes(bytes(data))
        folder = self.dir / "folder.dcm"
        folder.mkdir()
        with FakeScp() as scp:
            result = send_ok([text, missing, wrong_syntax, folder], scp.port)
        self.assertEqual(result, {"sent": 0, "failed": 4, "errors": [
            f"{text}: Could not parse meta group data set",
            f"{missing}: Could not open file '{missing}'",
            f"{wrong_syntax}: Unrecognized transfer syntax `1.2.3.4.5.6.7.8.9.10`",
            f"{folder}: Could not open file '{folder}'",
        ]})
        self.assertEqual(scp.associations, [])

    def test_node_down_fails_the_call_even_with_unreadable_files(self):
        port = free_port()
        answer = send([self.text(), self.image("ct.dcm")], port)
        self.assertEqual(answer, {"ok": False, "error": f"Verbindung zu 127.0.0.1:{port} "
                                                        "fehlgeschlagen: could not connect to server"})

    def test_truncated_file_is_refused_before_the_association_and_takes_no_message_id(self):
        first, second = self.image("a.dcm"), self.image("b.dcm")
        broken = self.image("broken.dcm")
        broken.write_bytes(broken.read_bytes()[:-100])
        with FakeScp() as scp:
            result = send_ok([first, broken, second], scp.port)
        self.assertEqual(result["sent"], 2)
        self.assertEqual(result["failed"], 1)
        self.assertTrue(result["errors"][0].startswith(f"{broken}: Could not parse data set: "),
                        result["errors"])
        self.assertEqual([message_id(m) for m in scp.messages], [1, 2])


class SendAgainstStoreScp(SendTestCase):
    def test_mixed_list_counts_and_orders_errors(self):
        text, ct1, ct2 = self.text(), self.image("ct1.dcm"), self.image("ct2.dcm", seed=1)
        with StoreScp() as node:
            result = send_ok([text, ct1, ct2], node.port, aet=node.aet)
            received = node.received()
        self.assertEqual(result, {"sent": 2, "failed": 1,
                                  "errors": [f"{text}: Could not parse meta group data set"]})
        self.assertEqual(len(received), 2)

    def test_same_path_twice_is_sent_twice(self):
        ct = self.image("ct.dcm")
        with StoreScp() as node:
            result = send_ok([ct, ct], node.port, aet=node.aet)
        self.assertEqual(result, {"sent": 2, "failed": 0, "errors": []})

    def vr_file(self, name):
        """An Explicit VR file holding elements of the VRs with 32-bit lengths added last."""
        path = self.image(name)
        ds = pydicom.dcmread(path)
        ds.add_new(0x00720081, "OV", struct.pack("<2Q", 1, 2**64 - 1))
        ds.add_new(0x00720082, "SV", [-(2**63), 7])
        ds.add_new(0x00720083, "UV", [2**64 - 1])
        ds.add_new(0x00081190, "UR", "https://pacs.example/wado?study=1.2.3 ")
        ds.save_as(str(path), write_like_original=False)
        return path

    def deflated(self, name):
        path = self.dir / name
        subprocess.run(["dcmconv", "+td", str(self.image("plain-" + name)), str(path)],
                       check=True, capture_output=True)
        return path

    def jpeg(self, name):
        path = self.dir / name
        make_jpeg_baseline(path, self.dir)
        return path

    def test_file_arrives_in_the_syntax_the_node_accepts_with_the_same_data_set(self):
        def decompressed(path):
            expected = self.dir / "expected.dcm"
            subprocess.run(["dcmdjpeg", str(path), str(expected)], check=True, capture_output=True)
            return pydicom.dcmread(expected)

        # name, source file, storescp options, syntax received, what the data set must equal
        cases = [
            ("implicit_to_explicit", lambda: self.image("i.dcm", transfer_syntax=IMPLICIT_VR_LE),
             (), EXPLICIT_VR_LE, pydicom.dcmread),
            ("jpeg_to_native_only_node", lambda: self.jpeg("j.dcm"), (), EXPLICIT_VR_LE,
             decompressed),
            ("jpeg_to_jpeg_node_unchanged", lambda: self.jpeg("k.dcm"), ("+xa",), JPEG_BASELINE,
             pydicom.dcmread),
            ("deflated_to_node_refusing_deflate", lambda: self.deflated("d.dcm"), (),
             EXPLICIT_VR_LE, pydicom.dcmread),
            ("explicit_to_implicit_only_node", lambda: self.image("e.dcm"), ("+xi",),
             IMPLICIT_VR_LE, pydicom.dcmread),
            ("long_length_vrs_unchanged", lambda: self.vr_file("v.dcm"), (), EXPLICIT_VR_LE,
             pydicom.dcmread),
            ("long_length_vrs_reencoded", lambda: self.vr_file("w.dcm"), ("+xi",), IMPLICIT_VR_LE,
             pydicom.dcmread),
        ]
        for name, make, options, syntax, expected_of in cases:
            with self.subTest(name), StoreScp(*options) as node:
                source = make()
                result = send_ok([source], node.port, aet=node.aet)
                self.assertEqual(result, {"sent": 1, "failed": 0, "errors": []})
                stored = pydicom.dcmread(node.received()[0])
                expected = expected_of(source)
                self.assertEqual(stored.file_meta.TransferSyntaxUID, syntax)
                self.assertEqual([(e.tag, e.value) for e in stored],
                                 [(e.tag, e.value) for e in expected])
                if name.startswith("long_length_vrs"):
                    self.assertEqual(stored[0x00720082].value, [-(2**63), 7])
                    self.assertEqual(stored[0x00720083].value, 2**64 - 1)

    def test_jpeg_file_that_cannot_be_decompressed_fails_and_is_not_sent(self):
        jpeg = self.dir / "jpeg.dcm"
        make_jpeg_baseline(jpeg, self.dir)
        data = bytearray(jpeg.read_bytes())
        start = data.index(b"\xff\xd8\xff")
        data[start:start + 64] = bytes(64)
        jpeg.write_bytes(bytes(data))
        with StoreScp() as node:
            result = send_ok([jpeg], node.port, aet=node.aet)
            self.assertEqual(node.received(), [])
        self.assertEqual(result["sent"], 0)
        self.assertEqual(result["failed"], 1)
        self.assertTrue(result["errors"][0].startswith(
            f"{jpeg}: Could not decompress pixel data (JPEG Baseline (Process 1)): "),
            result["errors"])

    def test_jpeg_file_that_would_stall_the_decoder_fails_and_the_next_file_is_sent(self):
        # A TEM marker where the quantisation table began: DCMTK's decoder used to
        # search for the frame header forever, and the send never ended.
        jpeg = self.dir / "jpeg.dcm"
        make_jpeg_baseline(jpeg, self.dir)
        data = bytearray(jpeg.read_bytes())
        table = data.index(b"\xff\xdb", data.index(b"\xff\xd8\xff"))
        data[table:table + 2] = b"\xff\x01"
        jpeg.write_bytes(bytes(data))
        ct = self.image("ct.dcm")
        with StoreScp() as node:
            result = send_ok([jpeg, ct], node.port, aet=node.aet)
            self.assertEqual(len(node.received()), 1)
        self.assertEqual(result, {"sent": 1, "failed": 1, "errors": [
            f"{jpeg}: Could not decompress pixel data (JPEG Baseline (Process 1)): the JPEG data "
            "holds a TEM marker before its frame header"]})

    def test_file_starting_with_dicm_without_preamble_is_sent(self):
        ct = self.image("ct.dcm")
        bare = self.dir / "bare.dcm"
        bare.write_bytes(ct.read_bytes()[128:])
        for options, syntax in [((), EXPLICIT_VR_LE), (("+xi",), IMPLICIT_VR_LE)]:
            with self.subTest(options=options), StoreScp(*options) as node:
                result = send_ok([bare], node.port, aet=node.aet)
                self.assertEqual(result, {"sent": 1, "failed": 0, "errors": []})
                stored = pydicom.dcmread(node.received()[0])
                self.assertEqual(stored.file_meta.TransferSyntaxUID, syntax)
                self.assertEqual(stored.PixelData, pydicom.dcmread(ct).PixelData)

    def test_deflated_files_of_odd_and_even_stream_length_are_sent_unchanged(self):
        # dcmconv leaves the deflated stream at whatever length it comes out; random
        # UIDs make both parities within a few tries.
        by_parity = {}
        for i in range(40):
            if len(by_parity) == 2:
                break
            deflated = self.dir / f"deflated{i}.dcm"
            subprocess.run(["dcmconv", "+td", str(self.image(f"src{i}.dcm")), str(deflated)],
                           check=True, capture_output=True)
            by_parity.setdefault(deflated.stat().st_size % 2, deflated)
        self.assertEqual(sorted(by_parity), [0, 1])
        for parity, deflated in sorted(by_parity.items()):
            with self.subTest(odd=bool(parity)), StoreScp("+xd") as node:
                result = send_ok([deflated], node.port, aet=node.aet)
                self.assertEqual(result, {"sent": 1, "failed": 0, "errors": []})
                stored = pydicom.dcmread(node.received()[0])
                self.assertEqual(stored.file_meta.TransferSyntaxUID, "1.2.840.10008.1.2.1.99")
                self.assertEqual(stored.PixelData, pydicom.dcmread(deflated).PixelData)

    def test_native_file_under_a_context_accepted_as_deflated_is_deflated(self):
        # The deflated first file sets the context's first proposal; the node takes it.
        ct = self.image("ct.dcm")
        deflated = self.dir / "deflated.dcm"
        subprocess.run(["dcmconv", "+td", str(self.image("first.dcm", seed=1)), str(deflated)],
                       check=True, capture_output=True)
        with StoreScp("+xd") as node:
            result = send_ok([deflated, ct], node.port, aet=node.aet)
            self.assertEqual(result, {"sent": 2, "failed": 0, "errors": []})
            stored = [pydicom.dcmread(p) for p in node.received()]
        source = pydicom.dcmread(ct)
        from_ct = [ds for ds in stored if ds.SOPInstanceUID == source.SOPInstanceUID]
        self.assertEqual(len(from_ct), 1)
        self.assertEqual(from_ct[0].file_meta.TransferSyntaxUID, "1.2.840.10008.1.2.1.99")
        self.assertEqual(from_ct[0].PixelData, source.PixelData)


class SendAgainstOrthanc(SendTestCase):
    def test_study_received_by_orthanc_is_complete(self):
        from pydicom.uid import generate_uid
        study, series = generate_uid(), generate_uid()
        files = [self.image(f"ct{i}.dcm", study_uid=study, series_uid=series, instance_number=i,
                            seed=i, rows=256, columns=256,
                            transfer_syntax=EXPLICIT_VR_LE if i % 2 else IMPLICIT_VR_LE)
                 for i in range(1, 7)]
        with Orthanc() as node:
            result = send_ok(files, node.dicom_port, aet=node.aet)
            self.assertEqual(result, {"sent": 6, "failed": 0, "errors": []})
            studies = node.rest("/studies")
            self.assertEqual(len(studies), 1)
            instances = node.rest(f"/studies/{studies[0]}/instances")
            self.assertEqual(len(instances), 6)
            stored = {}
            for instance in instances:
                raw = node.rest(f"/instances/{instance['ID']}/file", raw=True)
                ds = pydicom.dcmread(pydicom.filebase.DicomBytesIO(raw))
                stored[ds.SOPInstanceUID] = ds.PixelData
        for path in files:
            source = pydicom.dcmread(path)
            self.assertEqual(stored[source.SOPInstanceUID], source.PixelData)


class SendAgainstFakeNode(SendTestCase):
    def test_mixed_list_sends_images_with_message_ids_one_and_two(self):
        text, ct1, ct2 = self.text(), self.image("ct1.dcm"), self.image("ct2.dcm", seed=1)
        with FakeScp() as scp:
            result = send_ok([text, ct1, ct2], scp.port)
        self.assertEqual(result, {"sent": 2, "failed": 1,
                                  "errors": [f"{text}: Could not parse meta group data set"]})
        self.assertEqual([message_id(m) for m in scp.messages], [1, 2])
        self.assertEqual(scp.endings, ["release"])

    def test_same_path_twice_has_consecutive_message_ids_and_one_instance_uid(self):
        ct = self.image("ct.dcm")
        with FakeScp() as scp:
            send_ok([ct, ct], scp.port)
        self.assertEqual([message_id(m) for m in scp.messages], [1, 2])
        self.assertEqual(uid(scp.messages[0], 0x1000), uid(scp.messages[1], 0x1000))
        self.assertEqual(uid(scp.messages[0], 0x0002), CT_IMAGE_STORAGE)

    def test_message_ids_wrap_from_65535_to_zero(self):
        ct = self.image("ct.dcm", rows=2, columns=2)
        request = {"files": [str(ct)] * 65537, "aet": "PACS", "host": "127.0.0.1"}
        with FakeScp() as scp:
            request["port"] = scp.port
            result = invoke_ok("dicom_send", {"request": request}, stdin_args=True, timeout=600)
        self.assertEqual(result, {"sent": 65537, "failed": 0, "errors": []})
        ids = [message_id(m) for m in scp.messages]
        self.assertEqual(len(ids), 65537)
        self.assertEqual(ids[:2] + ids[65534:], [1, 2, 65535, 0, 1])

    def test_files_of_a_refused_sop_class_fail_and_the_others_are_sent(self):
        ct, mr, ct2 = self.image("ct.dcm"), self.image("mr.dcm", modality="MR"), self.image("c2.dcm")
        refuse_mr = lambda abstract, syntaxes: None if abstract == MR_IMAGE_STORAGE else syntaxes[0]
        with FakeScp(accept=refuse_mr) as scp:
            result = send_ok([ct, mr, ct2], scp.port)
        self.assertEqual(result, {"sent": 2, "failed": 1, "errors": [
            f"{mr}: Keine Presentation Context ausgehandelt"]})
        self.assertEqual([message_id(m) for m in scp.messages], [1, 3])

    def test_contexts_propose_the_first_file_syntax_then_both_little_endian_ones(self):
        ct = self.image("ct.dcm")
        jpeg = self.dir / "jpeg.dcm"
        make_jpeg_baseline(jpeg, self.dir, modality="CT")
        implicit_mr = self.image("mr.dcm", modality="MR", transfer_syntax=IMPLICIT_VR_LE)
        with FakeScp() as scp:
            send_ok([ct, jpeg, implicit_mr], scp.port)
        self.assertEqual(scp.associations[0]["contexts"], [
            (1, CT_IMAGE_STORAGE, [EXPLICIT_VR_LE, EXPLICIT_VR_LE, IMPLICIT_VR_LE]),
            (3, MR_IMAGE_STORAGE, [IMPLICIT_VR_LE, EXPLICIT_VR_LE, IMPLICIT_VR_LE]),
        ])
        self.assertEqual(len(scp.messages), 3)
        jpeg_first = self.dir / "jpeg2.dcm"
        make_jpeg_baseline(jpeg_first, self.dir, modality="CT")
        with FakeScp() as scp:
            send_ok([jpeg_first, ct], scp.port)
        self.assertEqual(scp.associations[0]["contexts"], [
            (1, CT_IMAGE_STORAGE, [JPEG_BASELINE, EXPLICIT_VR_LE, IMPLICIT_VR_LE])])

    def test_native_file_under_an_accepted_jpeg_context_fails_without_being_sent(self):
        jpeg = self.dir / "jpeg.dcm"
        make_jpeg_baseline(jpeg, self.dir, modality="CT")
        ct = self.image("ct.dcm")
        with FakeScp() as scp:
            result = send_ok([jpeg, ct], scp.port)
        self.assertEqual(result, {"sent": 1, "failed": 1, "errors": [
            f"{ct}: Unsupported transfer syntax `{JPEG_BASELINE}` (JPEG Baseline (Process 1))"]})
        self.assertEqual([message_id(m) for m in scp.messages], [1])

    def test_statuses_are_classified(self):
        files = [self.image(f"ct{i}.dcm", seed=i) for i in range(9)]
        responses = [0xB007, 0xA700, 0x0107, "no_status", 0xFF00, "empty", "garbage", 0xB000,
                     0x0116]
        with FakeScp(responses=responses) as scp:
            result = send_ok(files, scp.port)
        self.assertEqual(result, {"sent": 2, "failed": 7, "errors": [
            f"{files[1]}: C-STORE fehlgeschlagen (Status A700H)",
            f"{files[2]}: C-STORE fehlgeschlagen (Status 0107H)",
            f"{files[3]}: C-STORE fehlgeschlagen (Status FFFFH)",
            f"{files[4]}: C-STORE fehlgeschlagen (Status FF00H)",
            f"{files[5]}: C-STORE fehlgeschlagen (Status FFFFH)",
            f"{files[6]}: C-STORE fehlgeschlagen (Status FFFFH)",
            f"{files[8]}: C-STORE fehlgeschlagen (Status 0116H)",
        ]})
        self.assertEqual(scp.endings, ["release"])

    def test_failures_before_the_command_goes_out_leave_the_association_to_be_released(self):
        ct = self.image("ct.dcm")
        instance_uid = pydicom.dcmread(ct).SOPInstanceUID
        # Group length 12, class UID 8 + 26, four US elements 10 each, instance UID 8 + even
        # length, behind the 6-byte PDU header and the 6-byte PDV header.
        command_pdu_size = 6 + 6 + 12 + 34 + 40 + 8 + len(instance_uid) + len(instance_uid) % 2
        cases = [
            ({"accept": lambda abstract, syntaxes: "1.2.3.4.5"},
             f"{ct}: Transfer Syntax nicht unterstützt: 1.2.3.4.5"),
            ({"max_length": command_pdu_size - 7},
             f"{ct}: Senden fehlgeschlagen: PDU is too large ({command_pdu_size} bytes) to be "
             "sent to the remote application entity"),
        ]
        for options, error in cases:
            with self.subTest(error=error):
                with FakeScp(**options) as scp:
                    result = send_ok([ct, ct], scp.port)
                self.assertEqual(result, {"sent": 0, "failed": 2, "errors": [error, error]})
                self.assertEqual(scp.messages, [])
                self.assertEqual(scp.endings, ["release"])
        with FakeScp(max_length=command_pdu_size - 6) as scp:
            self.assertEqual(send_ok([ct], scp.port)["sent"], 1)

    def test_answer_that_is_no_p_data_is_unexpected(self):
        files = [self.image("a.dcm"), self.image("b.dcm")]
        with FakeScp(responses=["release_rp", 0]) as scp:
            result = send_ok(files, scp.port)
        self.assertEqual(result, {"sent": 1, "failed": 1,
                                  "errors": [f"{files[0]}: Unerwartete Antwort"]})

    def test_abort_mid_list_fails_every_later_file_and_still_returns_a_result(self):
        files = [self.image(f"ct{i}.dcm", seed=i) for i in range(4)]
        with FakeScp(responses=[0, "abort"]) as scp:
            result = send_ok(files, scp.port)
        self.assertEqual(result["sent"], 1)
        self.assertEqual(result["failed"], 3)
        self.assertEqual(result["errors"][0], f"{files[1]}: Unerwartete Antwort")
        for path, error in zip(files[2:], result["errors"][1:]):
            self.assertTrue(any(error.startswith(f"{path}: {w}") for w in REFUSED_WORDS), error)

    def test_data_set_is_framed_to_the_peer_maximum_and_sent_unchanged(self):
        ct = self.image("ct.dcm", rows=256, columns=256)
        data_set = ct.read_bytes()[data_set_offset(ct):]
        cases = [(16384, 16378), (None, 16372), (65536, 65530), (0, len(data_set))]
        for max_length, pdv_size in cases:
            with self.subTest(max_length=max_length):
                with FakeScp(max_length=max_length) as scp:
                    self.assertEqual(send_ok([ct], scp.port)["sent"], 1)
                message = scp.messages[0]
                self.assertEqual(message["data"], data_set)
                sizes = [size for _, _, size in message["pdvs"]]
                flags = [control for _, control, _ in message["pdvs"]]
                self.assertTrue(all(size == pdv_size for size in sizes[:-1]), sizes)
                self.assertLessEqual(sizes[-1], pdv_size)
                self.assertEqual(flags, [0] * (len(flags) - 1) + [2])
                self.assertEqual({ctx for ctx, _, _ in message["pdvs"]}, {message["context"]})
                data_pdus = [raw for t, raw in scp.pdus if t == 4][1:]
                self.assertEqual(len(data_pdus), len(sizes))  # one PDV per PDU

    def test_sop_classes_beyond_128_fail_with_their_reason_and_the_rest_is_sent(self):
        files = [self.image(f"c{i}.dcm", rows=4, columns=4, sop_class=f"1.2.826.0.1.3680043.10.9.{i}")
                 for i in range(130)]
        with FakeScp() as scp:
            result = send_ok(files, scp.port)
        self.assertEqual(len(scp.associations[0]["contexts"]), 128)
        self.assertEqual(result, {"sent": 128, "failed": 2, "errors": [
            f"{path}: Keine Presentation Context ausgehandelt (mehr als 128 SOP-Klassen in einem "
            "Aufruf)" for path in files[128:]]})
        self.assertEqual([message_id(m) for m in scp.messages], list(range(1, 129)))

    def test_store_command_set_carries_exactly_its_elements(self):
        ct = self.image("ct.dcm")
        with FakeScp() as scp:
            send_ok([ct], scp.port)
        command = scp.messages[0]["command"]
        self.assertEqual(sorted(command), [(0, 0), (0, 2), (0, 0x100), (0, 0x110), (0, 0x700),
                                           (0, 0x800), (0, 0x1000)])
        self.assertEqual(command[(0, 2)], CT_IMAGE_STORAGE.encode() + b"\0")
        self.assertEqual(command[(0, 0x100)], struct.pack("<H", 1))
        self.assertEqual(command[(0, 0x700)], struct.pack("<H", 0))
        self.assertEqual(command[(0, 0x800)], struct.pack("<H", 0))
        self.assertEqual(uid(scp.messages[0], 0x1000), pydicom.dcmread(ct).SOPInstanceUID)


if __name__ == "__main__":
    unittest.main()
