"""A node that takes the query and never answers: the search ends by the read time-out
of 60 s with a text naming the node."""

import unittest

from peers.fake_scp import FakeScp
from support import invoke


class StalledNode(unittest.TestCase):
    def test_silent_node_ends_by_the_time_out(self):
        with FakeScp(responses=["silence"]) as scp:
            answer = invoke("dicom_find_patients", {"request": {
                "aet": "PACS", "host": "127.0.0.1", "port": scp.port, "patientName": "*"}},
                timeout=200)
        self.assertEqual(answer, {"ok": False, "error":
                                  f"C-FIND-RSP von 127.0.0.1:{scp.port} empfangen fehlgeschlagen: "
                                  "failed to receive pdu: Could not read PDU"})


if __name__ == "__main__":
    unittest.main()
