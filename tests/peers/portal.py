"""A portal peer on 127.0.0.1: sign-in, token creation and DICOM forward, recording every
request it receives. Each endpoint's answer can be scripted with a Reply (see
dlx_server.py); by default it behaves like a working portal:

    with Portal(users={"a@b.de": "secret"}) as portal:
        portal.url          # base address, e.g. http://127.0.0.1:41234
        portal.requests     # RecordedRequest list
        portal.script("/api/auth/signin", Reply(401))

Run as a script it serves on a given port (default 8080) until interrupted.
"""

import argparse
import json
import re
import secrets
import time

from peers.dlx_server import DlxServer, Reply

SIGNIN = "/api/auth/signin"
TOKENS = "/api/tokens/create"
FORWARD = re.compile(r"^/api/studies/(?P<uid>[^/]+)/dicom-forward$")


class Portal(DlxServer):
    def __init__(self, port=0, users=None):
        self.users = dict(users or {"user@example.org": "secret"})
        self.session_tokens = set()
        self.created_tokens = []  # (token, TokenRequest body)
        self.forwards = []  # (study uid, body)
        super().__init__(port)
        self.fallback(self._answer)

    @property
    def base(self):
        return self.url("")

    def script(self, path, *replies):
        """Overrides an endpoint's answers (in order; the last repeats)."""
        self.add(path, *replies)

    def _answer(self, request):
        path = request.path.split("?")[0]
        if request.method == "POST" and path == SIGNIN:
            return self._signin(request)
        if request.method == "POST" and path == TOKENS:
            return self._create_token(request)
        match = FORWARD.match(path)
        if request.method == "POST" and match:
            return self._forward(request, match.group("uid"))
        if request.method == "GET" and path == "/api/settings/public/legal":
            return Reply.json(200, {"imprint": "", "privacy": ""})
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
