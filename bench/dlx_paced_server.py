"""A DLX server for the pipeline benchmark, on loopback: the link, its token address, the
token request, the study list and the containers, as the page tests' DLX server answers
them, with every container sent at a fixed rate (a link of that speed).

    python3 dlx_paced_server.py RATE_MB_PER_S STUDY_ID=CONTAINER.zip ...

Prints "ready PORT" once it listens. The link is http://127.0.0.1:PORT/share/TOK1, the
access token "JWT-1"."""

import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

LINK_TOKEN = "TOK1"
ACCESS_TOKEN = "JWT-1"
API = "/dlx/v1"
CHUNK = 256 * 1024


def main(rate_mb, pairs):
    rate = rate_mb * 1_000_000
    containers = {}
    for pair in pairs:
        study_id, path = pair.split("=", 1)
        containers[study_id] = Path(path)
    studies = [
        {
            "id": study_id,
            "studyInstanceUID": f"1.2.826.0.1.3680043.10.77.{index + 1}",
            "patientsName": f"Bench^{study_id}",
            "date": "20261213",
            "modalities": "CT",
            "description": f"Studie {index + 1}",
            "mimeType": "application/zip",
        }
        for index, study_id in enumerate(containers)
    ]

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body=b"", headers=None):
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def json(self, status, value):
            self.answer(status, json.dumps(value).encode(), {"Content-Type": "application/json"})

        def authorised(self):
            return self.headers.get("Authorization") == f"Bearer {ACCESS_TOKEN}"

        def do_GET(self):
            if self.path == f"/share/{LINK_TOKEN}":
                self.answer(302, headers={"Location": f"{API}/token/{LINK_TOKEN}"})
            elif self.path == f"{API}/token/{LINK_TOKEN}":
                self.json(200, {})
            elif self.path == f"{API}/list":
                if self.authorised():
                    self.json(200, {"dataItem": studies})
                else:
                    self.json(401, {})
            elif self.path.startswith(f"{API}/download/"):
                container = containers.get(self.path[len(f"{API}/download/"):])
                if not self.authorised():
                    self.json(401, {})
                elif container is None:
                    self.json(404, {})
                else:
                    self.paced(container)
            else:
                self.json(404, {})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            if self.path == f"{API}/tokentfa/{LINK_TOKEN}":
                self.answer(200, f'"{ACCESS_TOKEN}"'.encode(), {"Content-Type": "application/json"})
            else:
                self.json(404, {})

        def paced(self, container):
            size = container.stat().st_size
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            start = time.monotonic()
            sent = 0
            with container.open("rb") as source:
                while chunk := source.read(CHUNK):
                    self.wfile.write(chunk)
                    sent += len(chunk)
                    ahead = sent / rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"ready {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main(float(sys.argv[1]), sys.argv[2:])
