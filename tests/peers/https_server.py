"""The scriptable DLX server of dlx_server.py behind TLS with a self-signed certificate,
which no trust store knows: a client that verifies certificates must refuse it, unless
SSL_CERT_FILE names the certificate (`server.cert`). MixedServer speaks plain HTTP and
TLS on one port, as one origin that a redirect changes only in its scheme."""

import shutil
import socket
import ssl
import subprocess
import tempfile
from pathlib import Path

from peers.dlx_server import DlxServer


def make_self_signed(directory, common_name="127.0.0.1", alt_names="IP:127.0.0.1,DNS:localhost"):
    """Writes cert.pem and key.pem for the name and the subject alternative names into directory."""
    directory = Path(directory)
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", f"/CN={common_name}", "-addext", f"subjectAltName={alt_names}",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True)
    return cert, key


class HttpsServer(DlxServer):
    scheme = "https"

    def __init__(self, port=0, alt_names="IP:127.0.0.1,DNS:localhost"):
        self._dir = tempfile.mkdtemp(prefix="https-peer-")
        self.cert, self.key = make_self_signed(self._dir, alt_names=alt_names)
        super().__init__(port)

    def _wrap_socket(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True,
                                                 do_handshake_on_connect=False)

    def stop(self):
        super().stop()
        shutil.rmtree(self._dir, ignore_errors=True)


class MixedServer(HttpsServer):
    """Each connection is TLS when its first byte opens a TLS handshake, plain HTTP otherwise."""

    def _wrap_socket(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        listener = self._httpd.socket

        def get_request():
            conn, address = listener.accept()
            conn.settimeout(10)
            try:
                first = conn.recv(1, socket.MSG_PEEK)
                if first == b"\x16":
                    conn = context.wrap_socket(conn, server_side=True)
            finally:
                conn.settimeout(None)
            return conn, address

        self._httpd.get_request = get_request

    def url(self, path="/", host="127.0.0.1", scheme="https"):
        return f"{scheme}://{host}:{self.port}{path}"
