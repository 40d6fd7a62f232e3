"""dicom_send against nodes whose answers name another request than the one waiting."""

import shutil
import tempfile
import unittest
from pathlib import Path

from peers.fake_scp import FakeScp, message_id
from support import invoke_ok
from support.dicom_data import make_image


class SendLateAnswer(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="dicom-late-"))
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.files = [self.folder / "a.dcm", self.folder / "b.dcm"]
        for i, path in enumerate(self.files):
            make_image(path, seed=i)

    def send(self, scp):
        request = {"files": [str(f) for f in self.files], "aet": "PACS", "host": "127.0.0.1",
                   "port": scp.port}
        return invoke_ok("dicom_send", {"request": request}, timeout=200)

    def test_a_late_success_is_not_taken_for_the_next_files_refusal(self):
        # Ten seconds past the time-out: a loaded machine may run the sender well after
        # its time-out struck, and an answer queued by then would be read instead.
        with FakeScp(responses=[("delay", 70, 0x0000), 0xA701]) as scp:
            result = self.send(scp)
        first, second = self.files
        self.assertEqual(result, {"sent": 0, "failed": 2, "errors": [
            f"{first}: Antwort fehlgeschlagen: failed to receive pdu: Could not read PDU",
            f"{second}: C-STORE fehlgeschlagen (Status A701H)"]})
        self.assertEqual([message_id(m) for m in scp.messages], [1, 2])
        self.assertEqual(scp.endings, ["release"])

    def test_an_answer_to_a_request_never_sent_fails_only_the_file_waiting(self):
        with FakeScp(responses=[("answer_for", 7, 0x0000)]) as scp:
            result = self.send(scp)
        self.assertEqual(result, {"sent": 1, "failed": 1, "errors": [
            f"{self.files[0]}: Unerwartete Antwort (für Message ID 7 statt 1)"]})
        self.assertEqual([message_id(m) for m in scp.messages], [1, 2])


if __name__ == "__main__":
    unittest.main()
