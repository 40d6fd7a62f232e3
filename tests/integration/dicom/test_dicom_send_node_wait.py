"""dicom_send with "nodeWait": a node that is away (not there, restarting, busy, or gone in the
middle of a send) fails no file; a node that refuses does, as without it."""

import json
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import pydicom

from peers.fake_scp import FakeScp
from peers.pacs import StoreScp
from support import INVOKE, free_port, invoke
from support.dicom_data import make_image, make_text_file


def request(files, port, **extra):
    return {"files": [str(f) for f in files], "aet": "PACS", "host": "127.0.0.1", "port": port,
            **extra}


def send(files, port, **extra):
    return invoke("dicom_send", {"request": request(files, port, **extra)}, timeout=300)


class NodeWaitTest(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="node-wait-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.images = []
        for i in range(3):
            path = self.dir / f"IM{i + 1}"
            make_image(path, seed=i)
            self.images.append(path)

    def test_a_node_that_is_not_there_fails_no_file_and_says_why(self):
        port = free_port()
        unreadable = make_text_file(self.dir / "readme.txt")
        files = [self.images[0], unreadable, self.images[1]]
        away = f"Verbindung zu 127.0.0.1:{port} fehlgeschlagen: could not connect to server"
        answer = send(files, port, nodeWait=True)
        self.assertTrue(answer["ok"], answer)
        value = answer["value"]
        self.assertEqual(list(value), ["sent", "failed", "errors", "outcomes", "nodeDown"])
        self.assertEqual((value["sent"], value["failed"]), (0, 1))
        self.assertEqual(len(value["errors"]), 1)
        self.assertTrue(value["errors"][0].startswith(f"{unreadable}: "), value["errors"])
        self.assertEqual(value["outcomes"], ["unsent", "failed", "unsent"])
        self.assertEqual(value["nodeDown"], away)
        # Without it, every text and result stays as it was.
        self.assertEqual(send(files, port), {"ok": False, "error": away})
        self.assertEqual(send(files, port, nodeWait=False), {"ok": False, "error": away})

    def test_how_each_answer_of_the_node_is_taken(self):
        # (what the node does, wait for it?, outcomes, the reason's start or None, errors)
        cases = [
            ("rejected for now: its limit of associations",
             {"reject": (2, 3, 2)}, ["unsent"] * 3,
             "Verbindung zu 127.0.0.1:{port} fehlgeschlagen: association rejected local limit exceeded", 0),
            ("rejected for now: congestion",
             {"reject": (2, 3, 1)}, ["unsent"] * 3,
             "Verbindung zu 127.0.0.1:{port} fehlgeschlagen: association rejected temporary congestion", 0),
            ("aborted before the first answer", {"responses": ["abort"]}, ["unsent"] * 3,
             "Verbindung zu 127.0.0.1:{port} abgebrochen: Unerwartete Antwort", 0),
            ("aborted after the first answer", {"responses": [0, "abort"]},
             ["sent", "unsent", "unsent"],
             "Verbindung zu 127.0.0.1:{port} abgebrochen: Unerwartete Antwort", 0),
            ("closed after associating", {"close_after_associate": True}, ["unsent"] * 3,
             "Verbindung zu 127.0.0.1:{port} abgebrochen: ", 0),
            ("a file refused with a failure status", {"responses": [0, 0xA700]},
             ["sent", "failed", "sent"], None, 1),
        ]
        for name, node, outcomes, reason, errors in cases:
            with self.subTest(name), FakeScp(**node) as scp:
                answer = send(self.images, scp.port, nodeWait=True)
                self.assertTrue(answer["ok"], answer)
                value = answer["value"]
                self.assertEqual(value["outcomes"], outcomes)
                self.assertEqual(value["sent"], outcomes.count("sent"))
                self.assertEqual(value["failed"], errors)
                self.assertEqual(len(value["errors"]), errors)
                if reason is None:
                    self.assertIsNone(value["nodeDown"])
                else:
                    self.assertTrue(value["nodeDown"].startswith(reason.format(port=scp.port)),
                                    value["nodeDown"])

    def test_a_node_that_refuses_for_good_fails_the_send_as_before(self):
        for reject in [(1, 1, 7), (1, 1, 3), (2, 1, 1)]:
            with self.subTest(reject=reject), FakeScp(reject=reject) as scp:
                answer = send(self.images, scp.port, nodeWait=True)
                self.assertFalse(answer["ok"], answer)
                self.assertTrue(answer["error"].startswith(
                    f"Verbindung zu 127.0.0.1:{scp.port} fehlgeschlagen: association rejected "),
                    answer["error"])

    def test_the_same_node_aborting_fails_the_files_without_it_as_before(self):
        with FakeScp(responses=["abort"]) as scp:
            value = send(self.images, scp.port)["value"]
        self.assertEqual(list(value), ["sent", "failed", "errors"])
        self.assertEqual((value["sent"], value["failed"]), (0, 3))


class NodeGoneMidSendTest(unittest.TestCase):
    """A real storescp stopped while a long list goes out, and a new one started."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="node-gone-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.files = []
        for i in range(200):
            path = self.dir / f"IM{i:04}"
            make_image(path, rows=256, columns=256, seed=i)
            self.files.append(path)

    def test_the_files_the_node_did_not_take_are_unsent_and_go_through_once_it_is_back(self):
        store = self.dir / "store"
        store.mkdir()
        with StoreScp(output_dir=store) as scp:
            args = json.dumps({"request": request(self.files, scp.port, nodeWait=True)})
            sender = subprocess.Popen([str(INVOKE), "dicom_send", "-"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            sender.stdin.write(args)
            sender.stdin.close()
            deadline = time.monotonic() + 60
            while len(list(store.iterdir())) < 20 and time.monotonic() < deadline:
                time.sleep(0.005)
        # storescp is stopped here, in the middle of the list.
        with sender.stdout:
            answer = json.loads(sender.stdout.read())
        sender.wait(timeout=120)
        value = answer["value"]
        outcomes = value["outcomes"]
        self.assertNotIn("failed", outcomes)
        self.assertEqual(value["errors"], [])
        self.assertIn("unsent", outcomes, "the node was stopped only after the whole list went")
        self.assertTrue(value["nodeDown"].startswith("Verbindung zu 127.0.0.1:"), value["nodeDown"])
        self.assertIn(" abgebrochen: ", value["nodeDown"])
        # The first file without a success and every one after it are sent again.
        rest = [f for f, o in zip(self.files, outcomes) if o != "sent"]
        self.assertEqual(outcomes.index("unsent"), outcomes.count("sent"))
        with StoreScp(output_dir=store) as scp:
            again = send(rest, scp.port, nodeWait=True)["value"]
        self.assertEqual(again["outcomes"], ["sent"] * len(rest))
        stored = {pydicom.dcmread(p, stop_before_pixels=True).SOPInstanceUID for p in store.iterdir()}
        wanted = {pydicom.dcmread(p, stop_before_pixels=True).SOPInstanceUID for p in self.files}
        self.assertEqual(stored, wanted)


if __name__ == "__main__":
    unittest.main()
