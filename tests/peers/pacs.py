"""Real PACS nodes for tests: DCMTK's storescp and Orthanc, each started on a free
loopback port with temporary storage and stopped by PID."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

from support import free_port


def _wait_for_port(port, proc, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"peer exited early with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"peer did not listen on port {port}")


def _stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class StoreScp:
    """storescp writing into a temporary folder (or given options such as --ignore, +xi)."""

    def __init__(self, *options, aet="STORESCP", env=None, output_dir=None):
        self.aet = aet
        self.options = list(options)
        self.env = env
        self._own_dir = output_dir is None
        self.output_dir = Path(output_dir or tempfile.mkdtemp(prefix="storescp-"))
        self.port = None
        self.proc = None

    def __enter__(self):
        self.port = free_port()
        argv = ["storescp", "-aet", self.aet, *self.options]
        if "--ignore" not in self.options:
            argv += ["-od", str(self.output_dir)]
        argv.append(str(self.port))
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=self.env)
        _wait_for_port(self.port, self.proc)
        return self

    def __exit__(self, *exc):
        _stop(self.proc)
        if self._own_dir:
            shutil.rmtree(self.output_dir, ignore_errors=True)

    def received(self):
        return sorted(p for p in self.output_dir.iterdir() if p.is_file())


class Orthanc:
    """Orthanc with its own configuration, database and storage in a temporary folder.
    Its REST API tells what arrived. Orthanc has no listen-address setting; remote HTTP
    access is refused and tests only ever connect through 127.0.0.1."""

    def __init__(self, aet="ORTHANC", config=None):
        self.aet = aet
        # Settings beside the defaults below, such as DICOM over TLS.
        self.extra_config = dict(config or {})
        self.dir = None
        self.proc = None
        self.dicom_port = None
        self.http_port = None

    def __enter__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="orthanc-"))
        self.dicom_port, self.http_port = free_port(), free_port()
        config = {
            "Name": "dederu-test",
            "StorageDirectory": str(self.dir / "storage"),
            "IndexDirectory": str(self.dir / "storage"),
            "DicomAet": self.aet,
            "DicomPort": self.dicom_port,
            "HttpPort": self.http_port,
            "RemoteAccessAllowed": False,
            "AuthenticationEnabled": False,
            "DicomCheckCalledAet": False,
            "Plugins": [],
            "StorageCompression": False,
            # Queries from any calling AE title, as stores are taken.
            "DicomAlwaysAllowFind": True,
            **self.extra_config,
        }
        config_path = self.dir / "orthanc.json"
        config_path.write_text(json.dumps(config))
        self._log = open(self.dir / "orthanc.log", "wb")
        self.proc = subprocess.Popen(["/usr/sbin/Orthanc", str(config_path)], stdout=self._log,
                                     stderr=subprocess.STDOUT)
        _wait_for_port(self.http_port, self.proc, seconds=60)
        _wait_for_port(self.dicom_port, self.proc, seconds=60)
        return self

    def __exit__(self, *exc):
        _stop(self.proc)
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def rest(self, path, raw=False):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(f"http://127.0.0.1:{self.http_port}{path}", timeout=30) as answer:
            body = answer.read()
        return body if raw else json.loads(body)


class DcmQrScp:
    """DCMTK's dcmqrscp with its own configuration and database in a temporary folder:
    one AE title that stores what it is sent and answers C-FIND from it. Options such as
    -QP (no Patient Root) are passed on."""

    def __init__(self, *options, aet="QRSCP"):
        self.aet = aet
        self.options = list(options)
        self.dir = None
        self.proc = None
        self.port = None

    def __enter__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="dcmqrscp-"))
        (self.dir / "db").mkdir()
        self.port = free_port()
        config = self.dir / "dcmqrscp.cfg"
        config.write_text(
            f"NetworkTCPPort = {self.port}\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
            "HostTable BEGIN\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
            f"AETable BEGIN\n{self.aet} {self.dir / 'db'} RW (500, 1024mb) ANY\nAETable END\n")
        self._log = open(self.dir / "dcmqrscp.log", "wb")
        # One process per association, as it runs in practice (its single-process mode
        # ends after the first).
        self.proc = subprocess.Popen(["dcmqrscp", "-c", str(config), *self.options,
                                      str(self.port)], stdout=self._log, stderr=subprocess.STDOUT)
        _wait_for_port(self.port, self.proc)
        return self

    def __exit__(self, *exc):
        _stop(self.proc)
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
