"""DICOM over TLS through tarvolin-invoke: echo and send against storescp +tls (which
requires our certificate) and Orthanc with DICOM TLS, every failure with its text, and
the probes that name a node speaking the other protocol. The certificates are made by
the `openssl` command for each run."""

import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

import pydicom

from peers.fake_scp import FakeScp
from peers.pacs import Orthanc, StoreScp
from peers.tls import Pki, TlsFront, storescp_tls_options
from support import INVOKE, free_port, invoke, invoke_ok
from support.dicom_data import (EXPLICIT_VR_LE, IMPLICIT_VR_LE, make_image,
                                make_jpeg_baseline)

PKI_DIR = None
PKI = {}


def setUpModule():
    global PKI_DIR
    PKI_DIR = Path(tempfile.mkdtemp(prefix="dicom-tls-"))
    pki = Pki(PKI_DIR)
    ca = pki.ca("Praxis Test-CA")
    other_ca = pki.ca("Fremde CA", stem="other-ca")
    PKI.update(
        ca=ca,
        other_ca=other_ca,
        server=pki.certificate("server", ca),
        client=pki.certificate("client", ca, name="DEDERU", hosts=()),
        expired=pki.certificate("expired", ca, expired=True),
        elsewhere=pki.certificate("elsewhere", ca, hosts=("pacs.example",)),
        stray_key=pki.key("stray"),
        foreign_client=pki.certificate("foreign-client", other_ca, name="DEDERU", hosts=()),
    )


def tearDownModule():
    shutil.rmtree(PKI_DIR, ignore_errors=True)


def client_tls(**overrides):
    tls = {"caFile": str(PKI["ca"].cert), "certFile": str(PKI["client"].cert),
           "keyFile": str(PKI["client"].key)}
    tls.update(overrides)
    return tls


def echo(port, tls, aet="STORESCP", host="127.0.0.1"):
    request = {"aet": aet, "host": host, "port": port}
    if tls is not None:
        request["tls"] = tls
    return invoke_ok("dicom_echo", {"request": request})


def send(files, port, tls, aet="STORESCP", **more):
    request = {"files": [str(f) for f in files], "aet": aet, "host": "127.0.0.1", "port": port,
               "tls": tls, **more}
    return invoke("dicom_send", {"request": request}, timeout=300)


def tls_storescp(server="server", *more):
    return StoreScp(*storescp_tls_options(PKI[server], PKI["ca"]), *more)


class AlertingNode:
    """A node that answers whatever it receives with a TLS alert record and keeps the
    connection open, as a TLS peer may; counts the connections it takes."""

    def __init__(self):
        self.connections = 0
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)
        self._listener.close()

    def _serve(self):
        held = []
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            self.connections += 1
            conn.settimeout(5)
            try:
                conn.recv(4096)
                # alert, TLS 1.2, length 2: fatal, protocol_version
                conn.sendall(bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46]))
            except OSError:
                pass
            held.append(conn)
        for conn in held:
            conn.close()


class CuttingNode:
    """Closes the first connection as soon as the ClientHello arrives, as a middlebox
    may; keeps what arrives on the next one (the probe for a plain node), then closes
    it too, or, `silent_probe`, holds it open without a word."""

    def __init__(self, silent_probe=False):
        self.probe = b""
        self.silent_probe = silent_probe
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)
        self._listener.close()

    def _serve(self):
        held = []
        taken = 0
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            taken += 1
            conn.settimeout(5)
            try:
                data = conn.recv(65536)
                if taken == 2:
                    self.probe = data
            except OSError:
                pass
            if taken == 2 and self.silent_probe:
                held.append(conn)
            else:
                conn.close()
        for conn in held:
            conn.close()


def associate_rq_parts(pdu):
    """Called and calling AE title and the abstract syntaxes of an A-ASSOCIATE-RQ."""
    assert pdu[0] == 0x01, pdu[:16]
    called, calling = pdu[10:26].decode().strip(), pdu[26:42].decode().strip()
    abstract, pos = [], 74
    while pos + 4 <= len(pdu):
        item_type, length = pdu[pos], int.from_bytes(pdu[pos + 2:pos + 4], "big")
        if item_type == 0x20:
            sub = pdu[pos + 8:pos + 4 + length]
            if sub[0] == 0x30:
                abstract.append(sub[4:4 + int.from_bytes(sub[2:4], "big")].decode())
        pos += 4 + length
    return called, calling, abstract


class SilentNode:
    """Takes TCP connections and never says a word."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._listener.close()


class EchoOverTls(unittest.TestCase):
    def test_echo_names_the_tls_version_the_node_agreed(self):
        with tls_storescp() as node:
            self.assertEqual(echo(node.port, client_tls()),
                             {"success": True, "message": "C-ECHO erfolgreich (TLS 1.3)"})
        # A node whose TLS stops at 1.2: Python's TLS in front of a plain storescp.
        with StoreScp() as plain, TlsFront(plain.port, PKI["server"]) as front:
            self.assertEqual(echo(front.port, client_tls()),
                             {"success": True, "message": "C-ECHO erfolgreich (TLS 1.2)"})

    def test_plain_echo_is_as_before(self):
        with StoreScp() as node:
            self.assertEqual(echo(node.port, None), {"success": True, "message": "C-ECHO erfolgreich"})
            self.assertEqual(invoke_ok("dicom_echo", {"request": {
                "aet": "STORESCP", "host": "127.0.0.1", "port": node.port, "tls": None}}),
                {"success": True, "message": "C-ECHO erfolgreich"})

    def test_each_failure_reads_with_its_cause(self):
        ca, client = PKI["ca"], PKI["client"]
        # name, node's certificate, host asked for, TLS options, expected text ({a}: the address)
        cases = [
            ("unknown CA", "server", "127.0.0.1", client_tls(caFile=str(PKI["other_ca"].cert)),
             "Zertifikat von {a} nicht vertrauenswürdig: self-signed certificate in certificate chain"),
            ("expired certificate", "expired", "127.0.0.1", client_tls(),
             "Zertifikat von {a} nicht vertrauenswürdig: certificate has expired"),
            ("wrong IP address", "elsewhere", "127.0.0.1", client_tls(),
             "Zertifikat von {a} nicht vertrauenswürdig: IP address mismatch"),
            ("wrong host name", "elsewhere", "localhost", client_tls(),
             "Zertifikat von {a} nicht vertrauenswürdig: hostname mismatch"),
            ("wrong host name, not checked", "elsewhere", "localhost", client_tls(checkHost=False),
             None),
            ("no client certificate", "server", "127.0.0.1", {"caFile": str(ca.cert)},
             "TLS-Verbindung zu {a} fehlgeschlagen: tlsv13 alert certificate required"),
            ("a client certificate the node does not trust", "server", "127.0.0.1",
             client_tls(certFile=str(PKI["foreign_client"].cert),
                        keyFile=str(PKI["foreign_client"].key)),
             "TLS-Verbindung zu {a} fehlgeschlagen: tlsv1 alert unknown ca"),
            ("TLS switched off", "server", "127.0.0.1", None, "{a} erwartet eine TLS-Verbindung"),
        ]
        for name, server, host, tls, expected in cases:
            with self.subTest(name), tls_storescp(server) as node:
                result = echo(node.port, tls, host=host)
                if expected is None:
                    self.assertEqual(result, {"success": True, "message": "C-ECHO erfolgreich (TLS 1.3)"})
                else:
                    self.assertEqual(result, {"success": False,
                                              "message": expected.format(a=f"{host}:{node.port}")})
        self.assertTrue(client.cert.exists())

    def test_a_certificate_file_with_the_ca_first_uses_the_certificate_of_the_key(self):
        folder = Path(tempfile.mkdtemp(prefix="tls-chain-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        ca_first = folder / "ca-first.pem"
        ca_first.write_bytes(PKI["ca"].cert.read_bytes() + PKI["client"].cert.read_bytes())
        with tls_storescp() as node:
            self.assertEqual(echo(node.port, client_tls(certFile=str(ca_first))),
                             {"success": True, "message": "C-ECHO erfolgreich (TLS 1.3)"})

    def test_a_host_check_that_cannot_be_set_up_fails_closed(self):
        # The host holds a NUL byte: the connection goes to the name before it, but the
        # library refuses to check a name holding one, and the certificate names
        # another host. Checked, nothing may pass.
        host = "localhost\u0000.pacs.example"
        with tls_storescp("elsewhere") as node:
            self.assertEqual(echo(node.port, client_tls(), host=host), {
                "success": False,
                "message": f"TLS-Verbindung zu {host}:{node.port} fehlgeschlagen: the host check "
                           f"for '{host}' could not be set up"})

    def test_a_plain_node_reached_with_tls_says_so(self):
        with StoreScp() as node:
            self.assertEqual(echo(node.port, client_tls()), {
                "success": False, "message": f"127.0.0.1:{node.port} antwortet ohne TLS"})

    def test_a_tls_record_where_a_pdu_was_expected_says_so_at_once(self):
        with AlertingNode() as node:
            self.assertEqual(echo(node.port, None), {
                "success": False, "message": f"127.0.0.1:{node.port} erwartet eine TLS-Verbindung"})
        # No second connection was needed to name the cause.
        self.assertEqual(node.connections, 1)

    def test_a_node_silent_in_the_handshake_ends_it_after_the_read_time_out(self):
        with SilentNode() as node:
            self.assertEqual(echo(node.port, client_tls()), {
                "success": False,
                "message": f"TLS-Verbindung zu 127.0.0.1:{node.port} fehlgeschlagen: "
                           "Connection timed out (os error 110)"})

    def test_a_node_that_offers_only_tls_1_1_is_refused(self):
        port = free_port()
        server = PKI["server"]
        proc = subprocess.Popen(
            ["openssl", "s_server", "-accept", str(port), "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0",
             "-cert", str(server.cert), "-key", str(server.key), "-quiet"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                    break
                except OSError:
                    threading.Event().wait(0.05)
            self.assertEqual(echo(port, client_tls()), {
                "success": False,
                "message": f"TLS-Verbindung zu 127.0.0.1:{port} fehlgeschlagen: "
                           "tlsv1 alert protocol version"})
        finally:
            proc.stdin.close()
            proc.terminate()
            proc.wait(timeout=10)

    def test_files_that_cannot_be_used_are_named_before_anything_is_sent(self):
        folder = Path(tempfile.mkdtemp(prefix="tls-files-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        not_pem = folder / "notes.txt"
        not_pem.write_text("kein Zertifikat\n")
        encrypted = folder / "encrypted.key"
        subprocess.run(["openssl", "pkey", "-in", str(PKI["client"].key), "-aes256", "-passout",
                        "pass:geheim", "-out", str(encrypted)], check=True, capture_output=True)
        missing = folder / "missing.pem"
        client = PKI["client"]
        # The right key in a file others may read, as a backup may restore it: refused
        # where it is read, not only on saving.
        readable_key = folder / "readable.key"
        shutil.copyfile(client.key, readable_key)
        readable_key.chmod(0o644)
        cases = [
            (client_tls(keyFile=str(readable_key)),
             f"Der private Schlüssel {readable_key} ist für andere Benutzer lesbar (chmod 600)"),
            (client_tls(caFile=str(missing)),
             f"CA-Zertifikat {missing} nicht lesbar: No such file or directory (os error 2)"),
            (client_tls(caFile=str(folder)), f"CA-Zertifikat {folder} nicht lesbar: "
                                             "Is a directory (os error 21)"),
            (client_tls(caFile=str(not_pem)),
             f"CA-Zertifikat {not_pem} nicht im PEM-Format lesbar: no start line"),
            (client_tls(certFile=str(not_pem)),
             f"Eigenes Zertifikat {not_pem} nicht im PEM-Format lesbar: no start line"),
            (client_tls(keyFile=str(not_pem)),
             f"Privater Schlüssel {not_pem} nicht im PEM-Format lesbar: no start line"),
            (client_tls(keyFile=str(encrypted)),
             f"Privater Schlüssel {encrypted} ist mit einem Kennwort verschlüsselt: nötig ist ein "
             "unverschlüsselter Schlüssel"),
            (client_tls(keyFile=str(PKI["stray_key"])),
             f"Privater Schlüssel {PKI['stray_key']} passt nicht zum Zertifikat {client.cert}"),
            (client_tls(keyFile=None),
             f"Zum eigenen Zertifikat {client.cert} fehlt der private Schlüssel"),
            (client_tls(certFile=None),
             f"Zum privaten Schlüssel {client.key} fehlt das eigene Zertifikat"),
        ]
        files = [folder / "image.dcm"]
        make_image(files[0])
        # A node that counts connections: none may be made for a setting that cannot work.
        with AlertingNode() as node:
            for tls, expected in cases:
                with self.subTest(expected):
                    self.assertEqual(echo(node.port, tls), {"success": False, "message": expected})
                    self.assertEqual(send(files, node.port, tls), {"ok": False, "error": expected})
        self.assertEqual(node.connections, 0)


class SendOverTls(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="dicom-tls-send-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def converted(self, name, tool, *options, **image):
        source = self.dir / f"native-{name}"
        make_image(source, **image)
        target = self.dir / name
        subprocess.run([tool, *options, str(source), str(target)], check=True, capture_output=True)
        source.unlink()
        return target

    def native(self, name, syntax, seed):
        path = self.dir / name
        make_image(path, transfer_syntax=syntax, seed=seed)
        return path

    def jpeg_baseline(self, name, seed):
        path = self.dir / name
        make_jpeg_baseline(path, self.dir, seed=seed)
        return path

    def assert_arrived_intact(self, sources, received, same_syntax=True):
        stored = {}
        for path in received:
            ds = pydicom.dcmread(path)
            stored[ds.SOPInstanceUID] = ds
        self.assertEqual(len(stored), len(sources))
        for source in sources:
            original = pydicom.dcmread(source)
            copy = stored[original.SOPInstanceUID]
            if same_syntax:
                self.assertEqual(copy.file_meta.TransferSyntaxUID,
                                 original.file_meta.TransferSyntaxUID)
            self.assertEqual([(e.tag, e.value) for e in copy], [(e.tag, e.value) for e in original])

    def test_a_study_in_every_syntax_arrives_intact_at_storescp(self):
        # name, the file, storescp's option that makes it take the file's own syntax
        cases = [
            ("implicit", lambda: self.native("implicit.dcm", IMPLICIT_VR_LE, 0), "+xi"),
            ("explicit", lambda: self.native("explicit.dcm", EXPLICIT_VR_LE, 1), "+xe"),
            ("big endian", lambda: self.converted("big.dcm", "dcmconv", "+tb", seed=2), "+xb"),
            ("deflated", lambda: self.converted("deflated.dcm", "dcmconv", "+td", seed=3), "+xd"),
            ("JPEG baseline", lambda: self.jpeg_baseline("baseline.dcm", 4), "+xa"),
            ("JPEG lossless", lambda: self.converted("lossless.dcm", "dcmcjpeg", "+e1", seed=5),
             "+xa"),
            ("JPEG-LS", lambda: self.converted("jpeg-ls.dcm", "dcmcjpls", seed=6), "+xa"),
            ("RLE", lambda: self.converted("rle.dcm", "dcmcrle", seed=7), "+xa"),
        ]
        for name, make, option in cases:
            with self.subTest(name), tls_storescp("server", option) as node:
                path = make()
                self.assertEqual(send([path, path], node.port, client_tls()),
                                 {"ok": True, "value": {"sent": 2, "failed": 0, "errors": []}})
                self.assert_arrived_intact([path], node.received())

    def test_a_send_names_the_tls_version_the_node_agreed(self):
        # A node whose TLS stops at 1.2 (Python's TLS in front of a plain storescp): the
        # page's own sends (those that wait for the node) are told what the import's
        # report shows; any other caller's answer keeps its shape.
        path = self.native("one.dcm", EXPLICIT_VR_LE, 9)
        with StoreScp() as plain, TlsFront(plain.port, PKI["server"]) as front:
            answer = send([path], front.port, client_tls(), nodeWait=True)
            plain_answer = send([path], front.port, client_tls())
        self.assertEqual(answer, {"ok": True, "value": {"sent": 1, "failed": 0, "errors": [],
                                                        "tlsVersion": "TLS 1.2",
                                                        "outcomes": ["sent"], "nodeDown": None}})
        self.assertEqual(plain_answer, {"ok": True, "value": {"sent": 1, "failed": 0,
                                                              "errors": []}})

    def test_a_study_arrives_intact_at_orthanc_over_tls(self):
        files = [self.native("implicit.dcm", IMPLICIT_VR_LE, 0),
                 self.native("explicit.dcm", EXPLICIT_VR_LE, 1),
                 self.converted("deflated.dcm", "dcmconv", "+td", seed=2)]
        server, ca = PKI["server"], PKI["ca"]
        config = {
            "DicomTlsEnabled": True,
            "DicomTlsCertificate": str(server.cert),
            "DicomTlsPrivateKey": str(server.key),
            "DicomTlsTrustedCertificates": str(ca.cert),
            "DicomTlsRemoteCertificateRequired": True,
            # Only the program, as a known modality, may store.
            "DicomAlwaysAllowStore": False,
            "DicomAlwaysAllowEcho": False,
            "DicomModalities": {"dederu": {"AET": "DEDERU", "Host": "127.0.0.1", "Port": 104,
                                           "UseDicomTls": True}},
        }
        with Orthanc(config=config) as node:
            self.assertEqual(echo(node.dicom_port, client_tls(), aet=node.aet),
                             {"success": True, "message": "C-ECHO erfolgreich (TLS 1.3)"})
            answer = send(files, node.dicom_port, client_tls(), aet=node.aet)
            self.assertEqual(answer, {"ok": True, "value": {"sent": len(files), "failed": 0,
                                                            "errors": []}})
            received = []
            for instance in node.rest("/instances"):
                path = self.dir / f"orthanc-{instance}.dcm"
                path.write_bytes(node.rest(f"/instances/{instance}/file", raw=True))
                received.append(path)
            # Orthanc chooses the syntax it stores in; the data sets are what was sent.
            self.assert_arrived_intact(files, received, same_syntax=False)

    def test_the_probe_after_a_cut_handshake_carries_nothing_of_the_call(self):
        files = [self.dir / "a.dcm"]
        make_image(files[0])
        with CuttingNode() as node:
            request = {"files": [str(f) for f in files], "aet": "HIDDEN-PACS", "localAet": "OUR-AE",
                       "host": "127.0.0.1", "port": node.port, "tls": client_tls()}
            answer = invoke("dicom_send", {"request": request}, timeout=120)
        self.assertFalse(answer["ok"])
        self.assertTrue(answer["error"].startswith(f"TLS-Verbindung zu 127.0.0.1:{node.port} "
                                                   "fehlgeschlagen"), answer["error"])
        self.assertEqual(associate_rq_parts(node.probe),
                         ("ANY-SCP", "ANY-SCU", ["1.2.840.10008.1.1"]))

    def test_no_study_goes_to_a_node_of_the_other_protocol(self):
        files = [self.dir / "a.dcm"]
        make_image(files[0])
        with StoreScp() as plain:
            self.assertEqual(send(files, plain.port, client_tls()), {
                "ok": False, "error": f"127.0.0.1:{plain.port} antwortet ohne TLS"})
            self.assertEqual(plain.received(), [])
        with tls_storescp() as secure:
            self.assertEqual(send(files, secure.port, None), {
                "ok": False, "error": f"127.0.0.1:{secure.port} erwartet eine TLS-Verbindung"})
            self.assertEqual(secure.received(), [])


class CancelOverTls(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="dicom-tls-cancel-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def run_job(self, request, cancel_when=None, cancel_after=None):
        """The send as job "job-1", cancelled once `cancel_when(events)` holds, or
        `cancel_after` seconds after it started."""
        reader, writer = os.pipe()
        proc = subprocess.Popen(
            [str(INVOKE), "dicom_send", json.dumps({"request": request, "jobId": "job-1"})],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, pass_fds=(reader,),
            env={**os.environ, "DEDERU_CANCEL_FD": str(reader)})
        os.close(reader)
        events = []
        cancelled = threading.Event()

        def cancel():
            if not cancelled.is_set():
                cancelled.set()
                os.write(writer, b"c")

        timer = threading.Timer(cancel_after, cancel) if cancel_after is not None else None
        if timer:
            timer.start()
        try:
            for line in proc.stderr:
                if line.startswith("progress "):
                    events.append(json.loads(line[len("progress "):]))
                if cancel_when is not None and cancel_when(events):
                    cancel()
            # Well inside the 60 s the handshake could otherwise wait for a silent node.
            out = proc.communicate(timeout=30)[0]
        finally:
            if timer:
                timer.cancel()
            os.close(writer)
        return json.loads(out), events

    def test_cancel_lets_the_file_on_the_wire_finish_and_releases(self):
        files = []
        for i in range(5):
            files.append(str(self.dir / f"IM{i}"))
            make_image(files[-1], seed=i)
        # The node answers each file a second late, behind TLS 1.3 from Python's ssl module.
        with FakeScp(responses=[("delay", 1.0, 0)] * 5) as scp, \
                TlsFront(scp.port, PKI["server"], version=ssl.TLSVersion.TLSv1_3) as front:
            request = {"files": files, "aet": "PACS", "host": "127.0.0.1", "port": front.port,
                       "tls": client_tls()}
            answer, events = self.run_job(request,
                                          lambda events: bool(events) and events[-1]["done"] == 1)
        # Each report of the send names the version, so that a file's entry can name it as
        # soon as the file ends.
        self.assertTrue(events)
        self.assertEqual({event.get("tlsVersion") for event in events}, {"TLS 1.3"})
        # What was on the wire finished and counts; nothing else started.
        sent = answer["value"]["sent"]
        self.assertEqual(answer, {"ok": True, "value": {"sent": sent, "failed": 0, "errors": []}})
        self.assertIn(sent, (1, 2))
        self.assertEqual(len(scp.messages), sent)
        self.assertEqual(scp.endings, ["release"])

    def test_cancel_during_the_probe_after_a_cut_handshake_ends_the_send(self):
        files = [str(self.dir / "IM0")]
        make_image(files[0])
        with CuttingNode(silent_probe=True) as node:
            request = {"files": files, "aet": "PACS", "host": "127.0.0.1", "port": node.port,
                       "tls": client_tls()}
            reader, writer = os.pipe()
            proc = subprocess.Popen(
                [str(INVOKE), "dicom_send", json.dumps({"request": request, "jobId": "job-1"})],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, pass_fds=(reader,),
                env={**os.environ, "DEDERU_CANCEL_FD": str(reader)})
            os.close(reader)
            try:
                # Cancelled once the probe waits for the silent node's answer.
                for _ in range(100):
                    if node.probe:
                        break
                    threading.Event().wait(0.1)
                self.assertTrue(node.probe)
                os.write(writer, b"c")
                # A probe that ignores the cancel waits out the 60 s read time-out.
                try:
                    out = proc.communicate(timeout=30)[0]
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.communicate()
                    self.fail("the cancel did not end the probe")
            finally:
                os.close(writer)
        self.assertEqual(json.loads(out),
                         {"ok": True, "value": {"sent": 0, "failed": 0, "errors": []}})

    def test_cancel_during_the_handshake_ends_the_send_with_nothing_sent(self):
        files = [str(self.dir / "IM0")]
        make_image(files[0])
        with SilentNode() as node:
            request = {"files": files, "aet": "PACS", "host": "127.0.0.1", "port": node.port,
                       "tls": client_tls()}
            # Cancelled while the handshake waits for the silent node.
            answer, _ = self.run_job(request, cancel_after=1.0)
        self.assertEqual(answer, {"ok": True, "value": {"sent": 0, "failed": 0, "errors": []}})


if __name__ == "__main__":
    unittest.main()
