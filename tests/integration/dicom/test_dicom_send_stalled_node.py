"""dicom_send against a node that stops reading in the middle of a data set."""

import shutil
import tempfile
import unittest
from pathlib import Path

from peers.fake_scp import FakeScp
from support import invoke_ok
from support.dicom_data import make_image


class SendStalledNode(unittest.TestCase):
    def test_write_that_blocks_for_sixty_seconds_fails_its_file_with_the_system_error(self):
        folder = Path(tempfile.mkdtemp(prefix="dicom-stall-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        # 32 MB of pixel data: more than the socket buffers on both sides hold.
        large, small = folder / "large.dcm", folder / "small.dcm"
        make_image(large, rows=4096, columns=4096)
        make_image(small, seed=1)
        with FakeScp(stall_data=70) as scp:
            request = {"files": [str(large), str(small)], "aet": "PACS", "host": "127.0.0.1",
                       "port": scp.port}
            result = invoke_ok("dicom_send", {"request": request}, timeout=300)
        # The connection is given up with the failed write: the next file fails at once
        # rather than after another time-out.
        self.assertEqual(result, {"sent": 0, "failed": 2, "errors": [
            f"{large}: Datenstrom fehlgeschlagen: Resource temporarily unavailable (os error 11)",
            f"{small}: Senden fehlgeschlagen: failed to send PDU message on wire"]})
        self.assertEqual(len(scp.messages), 1)
        self.assertEqual(scp.endings, ["stalled"])


if __name__ == "__main__":
    unittest.main()
