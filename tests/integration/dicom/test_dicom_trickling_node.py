"""A node that answers the association request, or a query, one byte at a time, never
falling silent for as long as one read may wait: the whole answer has one deadline, a
query one of its own, and a cancel ends the wait. A node that never answers the
connection request at all: a cancel ends the connect."""

import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from peers.fake_scp import FakeScp, _pdu, encode_command, encode_element
from support import INVOKE, env_with, invoke, invoke_ok
from support.dicom_data import make_image


IMPLICIT_VR_LE = "1.2.840.10008.1.2"
STUDY_UID = "1.2.826.0.1.3680043.10.1.99"


class TricklingFindScp(FakeScp):
    """Answers a C-FIND with pending answers without end, each sent a byte at a time:
    every PDU arrives well within one read's time-out, the query never ends."""

    def __init__(self, pause):
        super().__init__(accept=lambda abstract, syntaxes: IMPLICIT_VR_LE)
        self.pause = pause
        self.queries = 0

    def _finish(self, conn, message):
        self.messages.append(message)
        field, = struct.unpack("<H", message["command"].get((0, 0x0100), b"\0\0"))
        if field != 0x0020:
            return
        self.queries += 1
        ctx = message["context"]
        command = encode_command({0x0002: message["command"][(0, 0x0002)].rstrip(b"\0"),
                                  0x0100: struct.pack("<H", 0x8020),
                                  0x0120: struct.pack("<H", 1),
                                  0x0800: struct.pack("<H", 0x0000),
                                  0x0900: struct.pack("<H", 0xFF00)})
        identifier = (encode_element(0x0010, 0x0010, b"Muster^Max")
                      + encode_element(0x0010, 0x0020, b"4711")
                      + encode_element(0x0020, 0x000D, STUDY_UID.encode()))
        body = b""
        for control, data in ((0x03, command), (0x02, identifier)):
            pdv = bytes([ctx, control]) + data
            body += struct.pack(">I", len(pdv)) + pdv
        answer = _pdu(0x04, body)
        try:
            while not self._stop.is_set():
                for byte in answer:
                    if self._stop.wait(self.pause):
                        return
                    conn.sendall(bytes([byte]))
        except OSError:
            pass


QUERIES = [
    ("dicom_find_patients", {"patientName": "Muster*"}),
    ("dicom_find_study", {"studyInstanceUID": STUDY_UID}),
]


def node(scp, **keys):
    return {"aet": "PACS", "host": "127.0.0.1", "port": scp.port, **keys}


class TricklingNode(unittest.TestCase):
    def test_an_echo_ends_with_the_read_deadline_however_the_bytes_keep_coming(self):
        # A byte a second: every single read is answered well within its time-out, and
        # the whole answer would take minutes.
        with FakeScp(trickle_associate=1.0) as scp:
            result = invoke_ok("dicom_echo", {"request": {"aet": "PACS", "host": "127.0.0.1",
                                                          "port": scp.port}}, timeout=60)
        self.assertEqual(result, {
            "success": False,
            "message": f"Verbindung zu 127.0.0.1:{scp.port} fehlgeschlagen: "
                       "failed to receive pdu: Could not read PDU"})

    def test_a_cancel_ends_a_send_whose_association_answer_trickles(self):
        folder = Path(tempfile.mkdtemp(prefix="dicom-trickle-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        image = folder / "IM1"
        make_image(image)
        with FakeScp(trickle_associate=1.0) as scp:
            request = {"files": [str(image)], "aet": "PACS", "host": "127.0.0.1",
                       "port": scp.port}
            reader, writer = os.pipe()
            proc = subprocess.Popen(
                [str(INVOKE), "dicom_send", json.dumps({"request": request, "jobId": "job-1"})],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                pass_fds=(reader,), env={**os.environ, "DEDERU_CANCEL_FD": str(reader)})
            os.close(reader)
            self.addCleanup(lambda: proc.poll() is None and proc.kill())
            # Cancelled once the node is answering, byte by byte.
            for _ in range(200):
                if scp.associations:
                    break
                time.sleep(0.05)
            self.assertTrue(scp.associations, "the send reached the node")
            os.write(writer, b"c")
            out = proc.communicate(timeout=30)[0]
            os.close(writer)
        # Nothing was handled: the cancel came before the first file.
        self.assertEqual(json.loads(out), {"ok": True, "value": {"sent": 0, "failed": 0,
                                                                 "errors": []}})


    def test_a_query_whose_answers_trickle_ends_at_its_deadline(self):
        # Each answer takes some 15 s, within one read's time-out, and they never end:
        # only the query's deadline, set short here, ends the search.
        for command, keys in QUERIES:
            with self.subTest(command), TricklingFindScp(pause=0.1) as scp:
                answer = invoke(command, {"request": node(scp, **keys)},
                                env=env_with(DEDERU_FIND_DEADLINE_SECONDS=2), timeout=90)
                self.assertEqual(scp.queries, 1)
            self.assertEqual(answer, {"ok": False, "error": f"C-FIND bei 127.0.0.1:{scp.port} "
                                      "dauerte länger als 2 s und wurde abgebrochen"})

    def test_a_cancel_ends_a_query_whose_answers_trickle(self):
        for command, keys in QUERIES:
            with self.subTest(command), TricklingFindScp(pause=0.5) as scp:
                reader, writer = os.pipe()
                proc = subprocess.Popen(
                    [str(INVOKE), command,
                     json.dumps({"request": node(scp, **keys), "jobId": "search-1"})],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                    pass_fds=(reader,), env={**os.environ, "DEDERU_CANCEL_FD": str(reader)})
                os.close(reader)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                for _ in range(200):
                    if scp.queries:
                        break
                    time.sleep(0.05)
                self.assertEqual(scp.queries, 1, "the query reached the node")
                os.write(writer, b"c")
                out = proc.communicate(timeout=60)[0]
                os.close(writer)
            # Not the deadline's text nor a read's: the cancel ended it.
            self.assertEqual(json.loads(out), {"ok": False, "error": "Abgebrochen"})

    def test_a_cancel_ends_a_connect_the_node_never_answers(self):
        # A listener that accepts nothing, its queue filled by one connection: the
        # kernel drops every further SYN, as a host behind a silent firewall does. Each
        # call connects with a time-out of 5 s or more and would then fail with
        # "could not connect to server"; cancelled, it ends with the cancel's answer.
        folder = Path(tempfile.mkdtemp(prefix="dicom-connect-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        image = folder / "IM1"
        make_image(image)
        cases = [
            ("dicom_send", {"files": [str(image)]},
             {"ok": True, "value": {"sent": 0, "failed": 0, "errors": []}}),
            # Not the node's absence: nothing was tried, nothing waits for the node.
            ("dicom_send", {"files": [str(image)], "nodeWait": True},
             {"ok": True, "value": {"sent": 0, "failed": 0, "errors": [], "outcomes": [],
                                    "nodeDown": None}}),
            ("dicom_echo", {}, {"ok": True, "value": {"success": False,
                                                      "message": "Abgebrochen"}}),
            *[(command, keys, {"ok": False, "error": "Abgebrochen"})
              for command, keys in QUERIES],
        ]
        for command, keys, expected in cases:
            with self.subTest(command, keys=sorted(keys)), silent_listener() as port:
                reader, writer = os.pipe()
                proc = subprocess.Popen(
                    [str(INVOKE), command, json.dumps(
                        {"request": {"aet": "PACS", "host": "127.0.0.1", "port": port, **keys},
                         "jobId": "job-1"})],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                    pass_fds=(reader,), env={**os.environ, "DEDERU_CANCEL_FD": str(reader)})
                os.close(reader)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                # Cancelled once the connect waits for the node's answer.
                for _ in range(400):
                    if connecting_to(port):
                        break
                    time.sleep(0.05)
                self.assertTrue(connecting_to(port), "the call is connecting")
                os.write(writer, b"c")
                out = proc.communicate(timeout=60)[0]
                os.close(writer)
                self.assertEqual(json.loads(out), expected)


class silent_listener:
    """A loopback port whose SYNs go unanswered: a listener with a queue of one that
    never accepts, the queue taken by a first connection."""

    def __enter__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.filler = socket.create_connection(self.listener.getsockname(), timeout=5)
        return self.listener.getsockname()[1]

    def __exit__(self, *exc):
        self.filler.close()
        self.listener.close()


def connecting_to(port):
    """Whether a connection to 127.0.0.1:`port` waits in SYN-SENT."""
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            remote, state = fields[2], fields[3]
            if state == "02" and remote == f"0100007F:{port:04X}":
                return True
    return False


if __name__ == "__main__":
    unittest.main()
