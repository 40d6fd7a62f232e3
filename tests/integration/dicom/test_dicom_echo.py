"""dicom_echo through tarvolin-invoke against storescp, Orthanc and the fake node."""

import struct
import unittest

from peers.fake_scp import FakeScp, decode_implicit
from peers.pacs import Orthanc, StoreScp
from support import free_port, invoke_error, invoke_ok

VERIFICATION = "1.2.840.10008.1.1"


def echo(port, aet="PACS", host="127.0.0.1", **extra):
    request = {"aet": aet, "host": host, "port": port, **extra}
    return invoke_ok("dicom_echo", {"request": request})


class EchoAgainstRealNodes(unittest.TestCase):
    def test_echo_succeeds_against_storescp(self):
        with StoreScp() as node:
            self.assertEqual(echo(node.port, aet=node.aet),
                             {"success": True, "message": "C-ECHO erfolgreich"})

    def test_echo_succeeds_against_orthanc(self):
        with Orthanc() as node:
            self.assertEqual(echo(node.dicom_port, aet=node.aet),
                             {"success": True, "message": "C-ECHO erfolgreich"})

    def test_echo_to_a_port_where_nothing_listens_cannot_connect(self):
        port = free_port()
        self.assertEqual(echo(port), {
            "success": False,
            "message": f"Verbindung zu 127.0.0.1:{port} fehlgeschlagen: could not connect to server"})

    def test_echo_to_an_unusable_address_cannot_convert_it(self):
        # Texts that fail without asking a name server: tests send nothing off this machine.
        for host in ["", "PACS@"]:
            with self.subTest(host=host):
                self.assertEqual(echo(104, host=host), {
                    "success": False,
                    "message": f"Verbindung zu {host}:104 fehlgeschlagen: "
                               "could not convert to socket address"})


class EchoAgainstFakeNode(unittest.TestCase):
    def run_echo(self, **scp_options):
        with FakeScp(**scp_options) as scp:
            result = echo(scp.port)
        return result, scp

    def test_each_association_failure_is_reported_with_its_description(self):
        cases = [
            ({"reject": (1, 1, 1)}, "association rejected no reason given"),
            ({"reject": (1, 1, 2)}, "association rejected application context name not supported"),
            ({"reject": (1, 1, 3)}, "association rejected calling AE title not recognized"),
            ({"reject": (1, 1, 7)}, "association rejected called AE title not recognized"),
            ({"reject": (2, 1, 5)}, "association rejected reserved code 5"),
            ({"reject": (1, 2, 1)}, "association rejected no reason given"),
            ({"reject": (1, 2, 2)}, "association rejected protocol version not supported"),
            ({"reject": (2, 3, 1)}, "association rejected temporary congestion"),
            ({"reject": (2, 3, 2)}, "association rejected local limit exceeded"),
            ({"reject": (2, 3, 0)}, "association rejected reserved code 0"),
            ({"accept": lambda abstract, syntaxes: None},
             "no presentation contexts accepted by the server"),
            ({"protocol_version": 2}, "protocol version mismatch: expected 1, got 2"),
            ({"association_answer": bytes([7, 0, 0, 0, 0, 4, 0, 0, 2, 0])},
             "unexpected response from peer `A-ABORT (source 2, reason 0)`"),
            ({"association_answer": bytes([9, 0, 0, 0, 0, 2, 1, 2])},
             "unknown response from peer `PDU type 0x09 (2 bytes)`"),
            ({"association_answer": bytes([2, 0, 0, 0, 0x40, 0]) + bytes(16384)},
             "failed to receive pdu: Incoming pdu was too large: length 16384, "
             "maximum is 16378"),
        ]
        for options, description in cases:
            with self.subTest(description=description):
                with FakeScp(**options) as scp:
                    result = echo(scp.port)
                self.assertEqual(result, {
                    "success": False,
                    "message": f"Verbindung zu 127.0.0.1:{scp.port} fehlgeschlagen: {description}"})

    def test_rejected_association_is_aborted(self):
        _, scp = self.run_echo(reject=(1, 1, 3))
        self.assertEqual(scp.endings, ["abort"])

    def test_each_answer_to_the_echo_gives_its_message(self):
        cases = [
            (0x0000, True, "C-ECHO erfolgreich", "release"),
            (0x0110, False, "C-ECHO fehlgeschlagen (Status 0110H)", "release"),
            (0xB000, False, "C-ECHO fehlgeschlagen (Status B000H)", "release"),
            ("no_status", False, "C-ECHO fehlgeschlagen (Status FFFFH)", "release"),
            ("empty", False, "Ungültige C-ECHO-Antwort", "release"),
            ("garbage", False, "Ungültige C-ECHO-Antwort", "release"),
            ("release_rp", False, "Unerwartete DICOM-Antwort", "release"),
            ("abort", False, "Unerwartete DICOM-Antwort", "abort"),
        ]
        for response, success, message, ending in cases:
            with self.subTest(response=response):
                result, scp = self.run_echo(responses=[response])
                self.assertEqual(result, {"success": success, "message": message})
                if ending == "release":
                    self.assertEqual(scp.endings, ["release"])

    def test_node_that_closes_after_accepting_gives_a_receive_failure(self):
        result, _ = self.run_echo(close_after_associate=True)
        self.assertFalse(result["success"])
        self.assertIn(result["message"], [
            "C-ECHO-RSP empfangen fehlgeschlagen: Connection closed by peer",
            # the reset of the closed socket may overtake its end-of-stream
            "C-ECHO-RSP empfangen fehlgeschlagen: failed to receive pdu: Could not read PDU",
            "C-ECHO-RQ senden fehlgeschlagen: failed to send PDU message on wire"])

    def test_silent_node_times_out_after_ten_seconds_and_is_aborted(self):
        result, scp = self.run_echo(responses=["silence"])
        self.assertEqual(result, {
            "success": False,
            "message": "C-ECHO-RSP empfangen fehlgeschlagen: failed to receive pdu: "
                       "Could not read PDU"})
        self.assertEqual(scp.endings, ["abort"])

    def test_node_silent_after_the_association_request_times_out_after_ten_seconds(self):
        with FakeScp(association_answer=b"") as scp:
            result = echo(scp.port)
        self.assertEqual(result, {
            "success": False,
            "message": f"Verbindung zu 127.0.0.1:{scp.port} fehlgeschlagen: "
                       "failed to receive pdu: Could not read PDU"})
        self.assertEqual(scp.endings, ["closed"])

    def test_peer_maximum_below_the_command_refuses_to_send_it(self):
        result, scp = self.run_echo(max_length=50)
        self.assertEqual(result, {
            "success": False,
            "message": "C-ECHO-RQ senden fehlgeschlagen: PDU is too large (80 bytes) "
                       "to be sent to the remote application entity"})
        self.assertEqual(scp.messages, [])
        self.assertEqual(scp.endings, ["abort"])

    def test_association_request_carries_the_fixed_parameters(self):
        _, scp = self.run_echo()
        rq = scp.associations[0]
        self.assertEqual(rq["calling"], "DEDERU")
        self.assertEqual(rq["called"], "PACS")
        self.assertEqual(rq["protocol"], 1)
        self.assertEqual(rq["app_context"], "1.2.840.10008.3.1.1.1")
        self.assertEqual(rq["contexts"],
                         [(1, VERIFICATION, ["1.2.840.10008.1.2.1", "1.2.840.10008.1.2"])])
        self.assertEqual(struct.unpack(">I", rq["user"][0x51])[0], 16378)

    def test_association_request_is_laid_out_byte_for_byte(self):
        def item(item_type, body):
            return struct.pack(">BBH", item_type, 0, len(body)) + body

        with FakeScp() as scp:
            echo(scp.port, aet="PACS", localAet="PRAXIS")
        raw = scp.pdus[0][1]
        user = raw[raw.index(bytes([0x50, 0])):]
        # What follows the maximum length is our own identity: class UID, then version name.
        identity = user[12:]
        self.assertEqual(identity[0], 0x52)
        class_length = struct.unpack(">H", identity[2:4])[0]
        self.assertEqual(identity[4 + class_length], 0x55)
        body = (struct.pack(">HH", 1, 0) + b"PACS" + b" " * 12 + b"PRAXIS" + b" " * 10
                + bytes(32)
                + item(0x10, b"1.2.840.10008.3.1.1.1")
                + item(0x20, bytes([1, 0, 0, 0]) + item(0x30, b"1.2.840.10008.1.1")
                       + item(0x40, b"1.2.840.10008.1.2.1") + item(0x40, b"1.2.840.10008.1.2"))
                + item(0x50, item(0x51, struct.pack(">I", 16378)) + identity))
        self.assertEqual(raw, struct.pack(">BBI", 1, 0, len(body)) + body)

    def test_echo_request_is_the_fixed_command_set(self):
        _, scp = self.run_echo()
        echo_pdu = [raw for pdu_type, raw in scp.pdus if pdu_type == 4][0]
        self.assertEqual(len(echo_pdu), 80)
        self.assertEqual(echo_pdu[:12], bytes([4, 0, 0, 0, 0, 74, 0, 0, 0, 70, 1, 3]))
        command = decode_implicit(echo_pdu[12:])
        self.assertEqual(command[(0, 0)], struct.pack("<I", 56))
        self.assertEqual(command[(0, 2)], b"1.2.840.10008.1.1\0")
        self.assertEqual(command[(0, 0x100)], struct.pack("<H", 0x30))
        self.assertEqual(command[(0, 0x110)], struct.pack("<H", 1))
        self.assertEqual(command[(0, 0x800)], struct.pack("<H", 0x101))

    def test_called_and_calling_titles_follow_the_request(self):
        cases = [
            ({"aet": "", "localAet": None}, "127.0.0.1", "ANY-SCP", "DEDERU"),
            ({"aet": ""}, "PACS1@127.0.0.1", "PACS1", "DEDERU"),
            ({"aet": "STORE_SCP"}, "PACS1@127.0.0.1", "STORE_SCP", "DEDERU"),
            ({"aet": "X", "localAet": "PRAXIS"}, "127.0.0.1", "X", "PRAXIS"),
            # an empty calling title is the user's to give, not replaced by the default
            ({"aet": "X", "localAet": ""}, "127.0.0.1", "X", ""),
        ]
        for extra, host, called, calling in cases:
            with self.subTest(extra=extra, host=host):
                with FakeScp() as scp:
                    request = {"host": host, "port": scp.port, **extra}
                    result = invoke_ok("dicom_echo", {"request": request})
                self.assertTrue(result["success"], result)
                self.assertEqual(scp.associations[0]["called"], called)
                self.assertEqual(scp.associations[0]["calling"], calling)

    def test_over_long_ae_titles_are_refused_before_connecting(self):
        cases = [
            ({"localAet": "A" * 17},
             f"calling AE title `{'A' * 17}` is longer than 16 characters"),
            ({"aet": "B" * 17}, f"called AE title `{'B' * 17}` is longer than 16 characters"),
        ]
        for extra, description in cases:
            with self.subTest(description=description):
                with FakeScp() as scp:
                    result = echo(scp.port, **extra)
                self.assertEqual(result["message"],
                                 f"Verbindung zu 127.0.0.1:{scp.port} fehlgeschlagen: {description}")
                self.assertEqual(scp.associations, [])


class EchoArguments(unittest.TestCase):
    def test_missing_request_gives_the_argument_error(self):
        self.assertEqual(invoke_error("dicom_echo", {}),
                         "invalid args `request` for command `dicom_echo`: "
                         "command dicom_echo missing required key request")

    def test_port_out_of_range_or_missing_aet_is_an_argument_error(self):
        for request in [{"aet": "A", "host": "127.0.0.1", "port": 70000},
                        {"host": "127.0.0.1", "port": 104}]:
            with self.subTest(request=request):
                error = invoke_error("dicom_echo", {"request": request})
                self.assertTrue(error.startswith("invalid args `request` for command `dicom_echo`: "),
                                error)


if __name__ == "__main__":
    unittest.main()
