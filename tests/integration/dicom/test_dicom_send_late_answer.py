"""dicom_send against a node that answers one file only after the 60 s read time-out."""

import shutil
import tempfile
import unittest
from pathlib import Path

from peers.fake_scp import FakeScp, message_id
from support import invoke_ok
from support.dicom_data import make_image


class SendLateAnswer(unittest.TestCase):
    def test_answer_after_sixty_seconds_fails_its_file_and_answers_the_next(self):
        folder = Path(tempfile.mkdtemp(prefix="dicom-late-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        files = [folder / "a.dcm", folder / "b.dcm"]
        for i, path in enumerate(files):
            make_image(path, seed=i)
        # Ten seconds past the time-out: a loaded machine may run the sender well after
        # its time-out struck, and an answer queued by then would be read instead.
        with FakeScp(responses=[("delay", 70, 0x0000), 0xA700]) as scp:
            request = {"files": [str(f) for f in files], "aet": "PACS", "host": "127.0.0.1",
                       "port": scp.port}
            result = invoke_ok("dicom_send", {"request": request}, timeout=200)
        # The late success is taken as the second file's answer: answers are not
        # matched by Message ID.
        self.assertEqual(result, {"sent": 1, "failed": 1, "errors": [
            f"{files[0]}: Antwort fehlgeschlagen: failed to receive pdu: Could not read PDU"]})
        self.assertEqual([message_id(m) for m in scp.messages], [1, 2])


if __name__ == "__main__":
    unittest.main()
