"""TLS for the DICOM tests: a throw-away PKI made with the `openssl` command (the same
commands the README shows), and a TLS front end from Python's ssl module that puts a
chosen TLS version in front of a plain node.

    pki = Pki(tmpdir)
    ca = pki.ca("Test CA")
    server = pki.certificate("server", ca, hosts=["localhost", "127.0.0.1"])
    client = pki.certificate("client", ca, name="DEDERU")
"""

import select
import socket
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from support import free_port


@dataclass
class Issued:
    cert: Path
    key: Path


class Pki:
    def __init__(self, folder):
        self.dir = Path(folder)

    def _run(self, *argv):
        subprocess.run(["openssl", *argv], check=True, capture_output=True, timeout=60)

    def ca(self, name, stem="ca"):
        cert, key = self.dir / f"{stem}.pem", self.dir / f"{stem}.key"
        self._run("req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", str(key),
                  "-out", str(cert), "-days", "30", "-subj", f"/CN={name}")
        return Issued(cert, key)

    def certificate(self, stem, ca, name="localhost", hosts=("localhost", "127.0.0.1"),
                    expired=False):
        """A leaf certificate signed by `ca`; with `expired` its validity ended a day ago."""
        cert, key = self.dir / f"{stem}.pem", self.dir / f"{stem}.key"
        alt_names = ",".join(("IP:" if h[0].isdigit() else "DNS:") + h for h in hosts)
        extensions = ["-addext", "basicConstraints=critical,CA:FALSE"]
        if alt_names:
            extensions += ["-addext", f"subjectAltName={alt_names}"]
        if not expired:
            self._run("req", "-newkey", "rsa:2048", "-noenc", "-keyout", str(key), "-out",
                      str(cert), "-CA", str(ca.cert), "-CAkey", str(ca.key), "-days", "30",
                      "-subj", f"/CN={name}", *extensions)
        else:
            # A negative validity puts the end before the start: expired from the moment
            # it is made, without touching the clock.
            csr = self.dir / f"{stem}.csr"
            self._run("req", "-new", "-newkey", "rsa:2048", "-noenc", "-keyout", str(key),
                      "-out", str(csr), "-subj", f"/CN={name}")
            ext = self.dir / f"{stem}.ext"
            ext.write_text("basicConstraints=critical,CA:FALSE\n" +
                           (f"subjectAltName={alt_names}\n" if alt_names else ""))
            self._run("x509", "-req", "-in", str(csr), "-CA", str(ca.cert), "-CAkey",
                      str(ca.key), "-days", "-1", "-extfile", str(ext), "-out", str(cert))
        key.chmod(0o600)
        return Issued(cert, key)

    def key(self, stem):
        key = self.dir / f"{stem}.key"
        self._run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                  str(key))
        key.chmod(0o600)
        return key


def storescp_tls_options(server, ca, require_client=True):
    """storescp's options for TLS with `server`'s certificate, trusting `ca`'s clients."""
    return ["+tls", str(server.key), str(server.cert), "+cf", str(ca.cert),
            "-rc" if require_client else "-ic"]


class TlsFront:
    """Terminates TLS of one chosen version on a free loopback port and passes the
    bytes on to a plain node. For TLS versions the real nodes cannot be limited to."""

    def __init__(self, backend_port, server, version=ssl.TLSVersion.TLSv1_2):
        self.backend_port = backend_port
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = version
        self.context.maximum_version = version
        self.context.load_cert_chain(server.cert, server.key)
        self.port = None
        self._listener = None
        self._threads = []
        self._stopping = threading.Event()

    def __enter__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        accepting = threading.Thread(target=self._accept, daemon=True)
        accepting.start()
        self._threads.append(accepting)
        return self

    def __exit__(self, *exc):
        self._stopping.set()
        for thread in self._threads:
            thread.join(timeout=10)
        self._listener.close()

    def _accept(self):
        while not self._stopping.is_set():
            try:
                raw, _ = self._listener.accept()
            except socket.timeout:
                continue
            thread = threading.Thread(target=self._serve, args=(raw,), daemon=True)
            thread.start()
            self._threads.append(thread)

    def _serve(self, raw):
        raw.settimeout(30)
        try:
            outer = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        with outer, socket.create_connection(("127.0.0.1", self.backend_port), timeout=30) as inner:
            self._pump_both(outer, inner)

    def _pump_both(self, outer, inner):
        """Passes bytes both ways from one thread: an SSL connection must not be read and
        written by two threads at once (OpenSSL's objects are not safe for that, and a
        reader and a writer racing on one cut the stream now and then)."""
        other = {outer: inner, inner: outer}
        reading = [outer, inner]
        # Bounded: a test's connection lives seconds, not minutes.
        deadline = time.monotonic() + 120
        while reading and not self._stopping.is_set() and time.monotonic() < deadline:
            # Bytes the TLS layer has already decrypted are not seen by select.
            if outer in reading and outer.pending() > 0:
                ready = [outer]
            else:
                ready, _, _ = select.select(reading, [], [], 0.2)
            for source in ready:
                try:
                    data = source.recv(65536)
                except (ssl.SSLError, OSError):
                    data = b""
                target = other[source]
                if data:
                    try:
                        target.sendall(data)
                        continue
                    except (ssl.SSLError, OSError):
                        pass
                reading.remove(source)
                try:
                    target.shutdown(socket.SHUT_WR)
                except (ssl.SSLError, OSError):
                    pass
