"""dicom_send over several associations side by side, through tarvolin-invoke, against
storescp, Orthanc and the fake node (which can turn a further association away)."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

import pydicom

from peers.fake_scp import FakeScp, message_id
from peers.pacs import Orthanc, StoreScp
from peers.tls import Pki, TlsFront, storescp_tls_options
from support import INVOKE, invoke
from support.dicom_data import (EXPLICIT_VR_LE, MR_IMAGE_STORAGE, make_image, make_jpeg_baseline,
                                make_text_file)


def send(files, port, aet="PACS", **extra):
    request = {"files": [str(f) for f in files], "aet": aet, "host": "127.0.0.1", "port": port,
               **extra}
    answer = invoke("dicom_send", {"request": request}, timeout=300)
    if not answer["ok"]:
        raise AssertionError(answer["error"])
    return answer["value"]


def send_job(files, port, cancel_when=None, on_event=None, **extra):
    """The send as a job: its answer and progress events; a cancel byte once
    `cancel_when(events)` holds; `on_event(events)` after each event."""
    request = {"files": [str(f) for f in files], "aet": "PACS", "host": "127.0.0.1",
               "port": port, **extra}
    reader, writer = os.pipe()
    proc = subprocess.Popen(
        [str(INVOKE), "dicom_send", json.dumps({"request": request, "jobId": "job-1"})],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, pass_fds=(reader,),
        env={**os.environ, "DEDERU_CANCEL_FD": str(reader)})
    os.close(reader)
    events, cancelled = [], False
    for line in proc.stderr:
        if line.startswith("progress "):
            events.append(json.loads(line[len("progress "):]))
            if on_event is not None:
                on_event(events)
            if cancel_when is not None and not cancelled and cancel_when(events):
                os.write(writer, b"c")
                cancelled = True
    out = proc.communicate(timeout=120)[0]
    os.close(writer)
    return json.loads(out), events


class ParallelSendTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="dicom-send-parallel-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def images(self, count, **kwargs):
        files = []
        for i in range(count):
            files.append(self.dir / f"IM{i:04}")
            make_image(files[-1], seed=i, instance_number=i + 1, **kwargs)
        return files


class ParallelSendArrives(ParallelSendTestCase):
    def test_every_instance_arrives_once_at_storescp_and_orthanc_over_four_associations(self):
        files = self.images(24, rows=64, columns=64)
        expected = sorted(pydicom.dcmread(f).SOPInstanceUID for f in files)
        with self.subTest("storescp"), StoreScp("--fork") as node:
            result = send(files, node.port, aet=node.aet, associations=4)
            self.assertEqual(result, {"sent": 24, "failed": 0, "errors": []})
            received = sorted(pydicom.dcmread(p).SOPInstanceUID for p in node.received())
            self.assertEqual(received, expected)
        with self.subTest("orthanc"), Orthanc() as node:
            result = send(files, node.dicom_port, aet=node.aet, associations=4)
            self.assertEqual(result, {"sent": 24, "failed": 0, "errors": []})
            instances = node.rest("/instances")
            self.assertEqual(len(instances), 24)
            stored = sorted(node.rest(f"/instances/{i}/simplified-tags")["SOPInstanceUID"]
                            for i in instances)
            self.assertEqual(stored, expected)

    def test_compressed_files_are_decompressed_side_by_side_for_a_node_taking_native_only(self):
        files = []
        for i in range(8):
            files.append(self.dir / f"JPEG{i}")
            make_jpeg_baseline(files[-1], self.dir, seed=i, rows=128, columns=128)
        with StoreScp("--fork") as node:
            result = send(files, node.port, aet=node.aet, associations=4)
            self.assertEqual(result, {"sent": 8, "failed": 0, "errors": []})
            stored = [pydicom.dcmread(p) for p in node.received()]
        self.assertEqual(sorted(ds.SOPInstanceUID for ds in stored),
                         sorted(pydicom.dcmread(f).SOPInstanceUID for f in files))
        self.assertEqual({ds.file_meta.TransferSyntaxUID for ds in stored}, {EXPLICIT_VR_LE})

    def test_four_associations_are_open_at_once_and_each_sends_its_share_in_list_order(self):
        files = self.images(16, rows=16, columns=16)
        with FakeScp(at_a_time=8, responses=[("delay", 0.05, 0)] * 16) as scp:
            result = send(files, scp.port, associations=4)
        self.assertEqual(result, {"sent": 16, "failed": 0, "errors": []})
        self.assertEqual(scp.most_at_once, 4)
        self.assertEqual(scp.endings, ["release"] * 4)
        # Message IDs follow the list, so each association's IDs rise.
        self.assertEqual(sorted(message_id(m) for m in scp.messages), list(range(1, 17)))

    def test_without_associations_the_send_uses_one(self):
        files = self.images(4, rows=16, columns=16)
        with FakeScp(at_a_time=8) as scp:
            self.assertEqual(send(files, scp.port)["sent"], 4)
        self.assertEqual(scp.most_at_once, 1)
        self.assertEqual(len(scp.associations), 1)

    def test_a_count_outside_one_to_eight_is_refused(self):
        files = self.images(1)
        for count in (0, 9):
            with self.subTest(count=count):
                answer = invoke("dicom_send", {"request": {
                    "files": [str(f) for f in files], "aet": "PACS", "host": "127.0.0.1",
                    "port": 104, "associations": count}})
                self.assertEqual(answer, {"ok": False, "error":
                                          f"Gleichzeitige Verbindungen: {count} ist nicht "
                                          "zwischen 1 und 8"})


class ParallelSendTurnedAway(ParallelSendTestCase):
    def test_a_node_taking_one_association_at_a_time_gets_the_whole_list_over_one(self):
        files = self.images(12, rows=16, columns=16)
        for turn_away in ("reject", "close", "abort"):
            with self.subTest(turn_away):
                with FakeScp(at_a_time=1, turn_away=turn_away,
                             responses=[("delay", 0.05, 0)] * 12) as scp:
                    result = send(files, scp.port, associations=4)
                # Read once the node has stopped: the last release is recorded by its own
                # thread, possibly after our program has already ended.
                self.assertEqual(result, {"sent": 12, "failed": 0, "errors": []})
                # Each further association was tried once, and not again.
                self.assertEqual(scp.turned_away, 3)
                self.assertEqual(sorted(message_id(m) for m in scp.messages), list(range(1, 13)))
                self.assertEqual(scp.endings.count("release"), 1)


class ParallelSendLostLink(ParallelSendTestCase):
    def test_an_association_dropped_after_its_first_answer_hands_its_file_to_the_others(self):
        files = self.images(40, rows=16, columns=16)
        for wait_for_node in (False, True):
            with self.subTest(wait_for_node=wait_for_node):
                # The second association to arrive is dropped after its first answer; the
                # others answer all along.
                with FakeScp(at_a_time=4, drop_after_first_answer=1) as scp:
                    result = send(files, scp.port, associations=4, nodeWait=wait_for_node)
                self.assertEqual(result["sent"], 40)
                self.assertEqual(result["failed"], 0)
                self.assertEqual(result["errors"], [])
                self.assertIsNone(result.get("nodeDown"))
                if wait_for_node:
                    self.assertEqual(result["outcomes"], ["sent"] * 40)
                # Every file was stored; the one the dropped link lost went again elsewhere.
                answered = sorted({message_id(m) for m in scp.messages})
                self.assertEqual(answered, list(range(1, 41)))
                self.assertEqual(scp.endings.count("abort"), 1)


class ParallelSendReadsAsOneList(ParallelSendTestCase):
    def test_errors_and_progress_read_as_over_one_association(self):
        cts = self.images(6, rows=16, columns=16)
        mrs = [self.dir / f"MR{i}" for i in range(3)]
        for i, path in enumerate(mrs):
            make_image(path, seed=100 + i, modality="MR", rows=16, columns=16)
        text = make_text_file(self.dir / "readme.txt")
        missing = self.dir / "missing"
        files = [cts[0], mrs[0], cts[1], text, cts[2], mrs[1], cts[3], missing, cts[4], mrs[2],
                 cts[5]]
        refuse_mr = lambda abstract, syntaxes: None if abstract == MR_IMAGE_STORAGE else syntaxes[0]
        with FakeScp(at_a_time=8, accept=refuse_mr) as scp:
            answer, events = send_job(files, scp.port, associations=4)
        refused = [f"{p}: Keine Presentation Context ausgehandelt" for p in mrs]
        unreadable = [f"{text}: Could not parse meta group data set",
                      f"{missing}: Could not open file '{missing}'"]
        self.assertEqual(answer, {"ok": True, "value": {"sent": 6, "failed": 5,
                                                        "errors": unreadable + refused}})
        # Every file ends once in the progress, by its place in the list, with its line.
        ended = sorted((e["index"], e["path"], e["sent"], e["error"])
                       for event in events for e in event.get("ended", []))
        errors = dict(zip([text, missing] + mrs, unreadable + refused))
        self.assertEqual(ended, [(i, str(p), p in cts, errors.get(p))
                                 for i, p in enumerate(files)])
        self.assertEqual([e["done"] for e in events], sorted(e["done"] for e in events))
        self.assertEqual(events[-1]["done"], len(files))
        self.assertEqual(events[-1]["total"], len(files))


    def test_files_the_node_went_away_with_are_not_reported_as_ended_when_waited_for(self):
        files = self.images(4, rows=16, columns=16)
        with FakeScp(responses=[0, "abort"]) as scp:
            answer, events = send_job(files, scp.port, nodeWait=True)
        self.assertEqual(answer["value"]["outcomes"], ["sent", "unsent", "unsent", "unsent"])
        self.assertEqual([(e["index"], e["sent"]) for event in events for e in event.get("ended", [])],
                         [(0, True)])


class ParallelSendOverTls(ParallelSendTestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki_dir = Path(tempfile.mkdtemp(prefix="dicom-send-parallel-tls-"))
        pki = Pki(cls.pki_dir)
        cls.ca = pki.ca("Praxis Test-CA")
        cls.server = pki.certificate("server", cls.ca)
        cls.client = pki.certificate("client", cls.ca, name="DEDERU", hosts=())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki_dir, ignore_errors=True)

    def test_every_association_goes_over_tls_and_every_instance_arrives_once(self):
        files = self.images(12, rows=32, columns=32)
        tls = {"caFile": str(self.ca.cert), "certFile": str(self.client.cert),
               "keyFile": str(self.client.key)}
        with FakeScp(at_a_time=8, responses=[("delay", 0.05, 0)] * 12) as scp, \
                TlsFront(scp.port, self.server) as front:
            result = send(files, front.port, associations=4, tls=tls)
        self.assertEqual(result, {"sent": 12, "failed": 0, "errors": []})
        self.assertEqual(scp.most_at_once, 4)
        self.assertEqual(sorted(message_id(m) for m in scp.messages), list(range(1, 13)))
        expected = sorted(pydicom.dcmread(f).SOPInstanceUID for f in files)
        with StoreScp(*storescp_tls_options(self.server, self.ca), "--fork") as node:
            result = send(files, node.port, aet=node.aet, associations=4, tls=tls)
            self.assertEqual(result, {"sent": 12, "failed": 0, "errors": []})
            received = sorted(pydicom.dcmread(p).SOPInstanceUID for p in node.received())
        self.assertEqual(received, expected)


class ParallelSendCancel(ParallelSendTestCase):
    def test_cancel_lets_every_data_set_on_the_wire_finish_and_releases_each_association(self):
        files = self.images(40, rows=64, columns=64)
        with FakeScp(at_a_time=8, responses=[("delay", 0.3, 0)] * 40) as scp:
            answer, events = send_job(files, scp.port, associations=4,
                                      cancel_when=lambda events: events[-1]["done"] >= 4)
        self.assertTrue(answer["ok"], answer)
        value = answer["value"]
        self.assertEqual(value["failed"], 0)
        self.assertLess(value["sent"], 40)
        # Each data set that went out went out whole, and was answered and counted.
        self.assertEqual(len(scp.messages), value["sent"])
        for message in scp.messages:
            self.assertEqual(message["pdvs"][-1][1] & 2, 2)
        self.assertEqual(scp.endings, ["release"] * 4)
        self.assertEqual(events[-1]["done"], value["sent"])


class ProgressWhileTheNodeHolds(ParallelSendTestCase):
    def test_a_file_answered_is_reported_while_the_node_holds_the_next_answer(self):
        # The page records each file's outcome as its report arrives: a report held
        # until the next answer would leave the first file unrecorded for as long as
        # the node takes, and a crash then would send it again.
        files = self.images(2, rows=8, columns=8)
        release = self.dir / "release"
        seen_while_held = []

        def on_event(events):
            ended = [e["index"] for e in events[-1].get("ended", [])]
            if 0 in ended and not release.exists():
                seen_while_held.append(events[-1])
                release.touch()

        with FakeScp(responses=[0x0000, ("hold", str(release), 0x0000)]) as scp:
            # Lets the node go should the report never come, so that the test ends.
            watchdog = threading.Timer(20, release.touch)
            watchdog.start()
            self.addCleanup(watchdog.cancel)
            answer, events = send_job(files, scp.port, on_event=on_event)
        self.assertTrue(seen_while_held, "the first file was reported while the second "
                                         "waited for its answer")
        self.assertEqual(seen_while_held[0]["done"], 1)
        self.assertEqual(answer, {"ok": True, "value": {"sent": 2, "failed": 0, "errors": []}})
        self.assertEqual([m["association"] for m in scp.messages], [0, 0])
        # Each file ends once, the held report's file too.
        self.assertEqual(sorted((e["index"], e["sent"]) for event in events
                                for e in event.get("ended", [])), [(0, True), (1, True)])


if __name__ == "__main__":
    unittest.main()
