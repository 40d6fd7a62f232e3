"""A portal peer on 127.0.0.1: sign-in, token creation, DICOM forward, and the endpoints the
page calls itself (legal settings, DLX import jobs, DICOM upload, with CORS for a page of
another origin), recording every request it receives. Each endpoint's answer can be
scripted with a Reply (see dlx_server.py); by default it behaves like a working portal:

    with Portal(users={"a@b.de": "secret"}) as portal:
        portal.base         # base address, e.g. http://127.0.0.1:41234
        portal.requests     # RecordedRequest list
        portal.script("/api/auth/signin", Reply(401))

Run as a script it serves on a given port (default 8080) until interrupted.
"""

import argparse
import email.parser
import email.policy
import json
import re
import secrets
import time

from peers.dlx_server import DlxServer, Reply

SIGNIN = "/api/auth/signin"
TOKENS = "/api/tokens/create"
FORWARD = re.compile(r"^/api/studies/(?P<uid>[^/]+)/dicom-forward$")
LEGAL = "/api/settings/public/legal"
DLX_JOBS = "/api/import/dlx/jobs"
DICOM_UPLOAD = "/api/import/dicom"


class Portal(DlxServer):
    def __init__(self, port=0, users=None):
        self.users = dict(users or {"user@example.org": "secret"})
        self.session_tokens = set()
        self.created_tokens = []  # (token, TokenRequest body)
        self.forwards = []  # (study uid, body)
        self.dlx_jobs = []  # (bearer token, body)
        self.uploads = []  # (bearer token, file name, content type, bytes)
        super().__init__(port)
        self.fallback(self._answer)

    @property
    def base(self):
        return self.url("")

    def script(self, path, *replies):
        """Overrides an endpoint's answers (in order; the last repeats)."""
        self.add(path, *replies)

    def reply_headers(self, request_headers):
        """CORS headers on every answer, so a page from another origin may call the portal."""
        origin = request_headers.get("Origin")
        if not origin:
            return []
        return [("Access-Control-Allow-Origin", origin), ("Vary", "Origin"),
                ("Access-Control-Allow-Headers", "Authorization, Content-Type"),
                ("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
                ("Access-Control-Max-Age", "600")]

    def next_reply(self, request):
        if request.method == "OPTIONS":  # CORS preflight, never scripted
            return Reply(204)
        return super().next_reply(request)

    def _answer(self, request):
        path = request.path.split("?")[0]
        if request.method == "POST" and path == SIGNIN:
            return self._signin(request)
        if request.method == "POST" and path == TOKENS:
            return self._create_token(request)
        match = FORWARD.match(path)
        if request.method == "POST" and match:
            return self._forward(request, match.group("uid"))
        if request.method == "GET" and path == LEGAL:
            return Reply.json(200, {"imprint": "", "privacy": ""})
        if request.method == "POST" and path == DLX_JOBS:
            return self._dlx_job(request)
        if request.method == "POST" and path == DICOM_UPLOAD:
            return self._upload(request)
        return Reply(404, b"not found", content_type="text/plain")

    def _json(self, request):
        try:
            return json.loads(request.body)
        except ValueError:
            return None

    def _bearer(self, request):
        value = request.header("Authorization") or ""
        return value[len("Bearer "):] if value.startswith("Bearer ") else None

    def _signin(self, request):
        body = self._json(request)
        if not isinstance(body, dict) or self.users.get(body.get("email")) != body.get("password"):
            return Reply.json(401, {"message": "Bad credentials"})
        token = "signin-" + secrets.token_hex(8)
        self.session_tokens.add(token)
        return Reply.json(200, {"token": token, "type": "Bearer"})

    def _create_token(self, request):
        if self._bearer(request) not in self.session_tokens:
            return Reply.json(401, {"message": "Unauthorized"})
        body = self._json(request)
        if not isinstance(body, dict) or not body.get("studyUids"):
            return Reply.json(400, {"message": "studyUids required"})
        token = "study-" + secrets.token_hex(8)
        self.created_tokens.append((token, body))
        return Reply.json(200, {"token": token, "expiresAt": int(time.time()) + 3600})

    def _forward(self, request, uid):
        if not self._bearer(request):
            return Reply.json(401, {"message": "Unauthorized"})
        self.forwards.append((uid, self._json(request)))
        return Reply(202)

    def _dlx_job(self, request):
        token = self._bearer(request)
        if not token:
            return Reply.json(401, {"message": "Unauthorized"})
        body = self._json(request)
        if not isinstance(body, dict) or not isinstance(body.get("studies"), list):
            return Reply.json(400, {"message": "studies required"})
        self.dlx_jobs.append((token, body))
        return Reply.json(202, {"jobId": len(self.dlx_jobs)})

    def _upload(self, request):
        token = self._bearer(request)
        if not token:
            return Reply.json(401, {"message": "Unauthorized"})
        part = _multipart_file(request)
        if part is None:
            return Reply.json(400, {"message": "part `file` required"})
        self.uploads.append((token, *part))
        return Reply.json(200, {"received": part[0]})


def _multipart_file(request):
    """(file name, content type, bytes) of the part named `file`, or None."""
    content_type = request.header("Content-Type") or ""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        f"Content-Type: {content_type}\r\n\r\n".encode() + request.body)
    if not message.is_multipart():
        return None
    for part in message.iter_parts():
        if part.get_param("name", header="content-disposition") == "file":
            return part.get_filename(), part.get_content_type(), part.get_payload(decode=True)
    return None


def main():
    parser = argparse.ArgumentParser(description="Run the portal peer on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--user", action="append", default=[], help="EMAIL:PASSWORD")
    args = parser.parse_args()
    users = dict(u.split(":", 1) for u in args.user) or None
    portal = Portal(args.port, users)
    print(portal.base, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        portal.stop()


if __name__ == "__main__":
    main()
