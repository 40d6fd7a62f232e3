"""A node that answers the association request one byte at a time, never falling
silent for as long as one read may wait: the whole answer has one deadline, and a
cancel ends the wait."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from peers.fake_scp import FakeScp
from support import INVOKE, invoke_ok
from support.dicom_data import make_image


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


if __name__ == "__main__":
    unittest.main()
