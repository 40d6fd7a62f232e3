"""Headless sign-in: tarvolin-dederu with study UIDs and without --gui, against the portal peer."""

import json
import socket
import subprocess
import unittest

from peers.dlx_server import Reply
from peers.portal import SIGNIN, TOKENS, Portal
from support import DEDERU, env_with, free_port

NO_PROXY = {name: None for name in ["HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"]}


def run(*args):
    proc = subprocess.run([str(DEDERU), *args], capture_output=True, text=True, timeout=90,
                          env=env_with(**NO_PROXY), stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout, proc.stderr


class HeadlessSignin(unittest.TestCase):
    def setUp(self):
        self.portal = Portal(users={"arzt@praxis.de": "geheim"})
        self.addCleanup(self.portal.stop)

    def signin(self, *extra, url=None, email="arzt@praxis.de", password="geheim"):
        args = ["--studyuid", "1.2.3"]
        if email is not None:
            args += ["--email", email]
        if password is not None:
            args += ["--password", password]
        args += ["--url", self.portal.base if url is None else url]
        return run(*args, *extra)

    def test_token_for_three_studies_is_the_only_output(self):
        status, out, err = run("--studyuid", "1.1", "--studyuid", "2.2", "--studyuid", "3.3",
                               "--email", "arzt@praxis.de", "--password", "geheim",
                               "--url", self.portal.base + "///")
        self.assertEqual((status, err), (0, ""))
        token, body = self.portal.created_tokens[0]
        self.assertEqual(out, token + "\n")
        signin, create = self.portal.requests
        self.assertEqual((signin.method, signin.path), ("POST", "/api/auth/signin"))
        self.assertEqual(signin.body, b'{"email":"arzt@praxis.de","password":"geheim"}')
        self.assertEqual(signin.header("Content-Type"), "application/json")
        self.assertEqual((create.method, create.path), ("POST", "/api/tokens/create"))
        self.assertEqual(create.body, b'{"type":"STUDY","studyUids":["1.1","2.2","3.3"],'
                                      b'"verificationType":"NONE","verificationValue":null,'
                                      b'"includeSeries":true}')
        self.assertIn(create.header("Authorization")[len("Bearer "):], self.portal.session_tokens)
        self.assertNotIn(create.header("Authorization")[len("Bearer "):], out)
        for request in (signin, create):
            self.assertIsNone(request.header("User-Agent"))

    def test_a_token_that_cannot_be_printed_is_a_failure(self):
        with open("/dev/full", "w") as full:
            proc = subprocess.run([str(DEDERU), "--studyuid", "1.2.3", "--email", "arzt@praxis.de",
                                   "--password", "geheim", "--url", self.portal.base],
                                  stdout=full, stderr=subprocess.PIPE, text=True, timeout=90,
                                  env=env_with(**NO_PROXY), stdin=subprocess.DEVNULL)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, "Failed to print the token: No space left on device (os error 28)\n")
        self.assertEqual(len(self.portal.created_tokens), 1)

    def test_missing_credentials_send_nothing(self):
        for email, password in [(None, "geheim"), ("arzt@praxis.de", None), (None, None)]:
            with self.subTest(email=email, password=password):
                self.assertEqual(self.signin(email=email, password=password),
                                 (1, "", "Error: --email and --password are required for headless mode.\n"))
        self.assertEqual(self.portal.requests, [])

    def test_failure_table(self):
        cases = [
            ("signin 401", {SIGNIN: Reply.json(401, {"message": "no"})}, "Login failed: 401 Unauthorized\n"),
            ("signin 599", {SIGNIN: Reply(599)}, "Login failed: 599 <unknown status code>\n"),
            ("signin without token", {SIGNIN: Reply.json(200, {"jwt": "x"})},
             "Failed to parse login response: "),
            ("signin not json", {SIGNIN: Reply(200, b"<html>", content_type="text/html")},
             "Failed to parse login response: "),
            ("signin token not text", {SIGNIN: Reply.json(200, {"token": 5})},
             "Failed to parse login response: "),
            ("token 403", {TOKENS: Reply.json(403, {})}, "Token creation failed: 403 Forbidden\n"),
            ("token without token", {TOKENS: Reply.json(201, {"id": 1})}, "Failed to parse token response: "),
            ("token body broken", {TOKENS: Reply(200, b'{"token":"abcdef"}', break_after=4)},
             "Failed to parse token response: "),
        ]
        for name, scripts, expected in cases:
            with self.subTest(name):
                for path in (SIGNIN, TOKENS):
                    self.portal.add(path)  # back to the portal's own answers
                for path, reply in scripts.items():
                    self.portal.script(path, reply)
                before = len(self.portal.requests)
                status, out, err = self.signin()
                self.assertEqual((status, out), (1, ""))
                self.assertTrue(err.startswith(expected), err)
                self.assertTrue(err.endswith("\n") and err.count("\n") == 1, err)
                paths = [r.path for r in self.portal.requests[before:]]
                self.assertEqual(paths, [SIGNIN] if name.startswith("signin") else [SIGNIN, TOKENS])

    def test_an_answer_beyond_64_mib_fails_as_unreadable(self):
        over = 64 * 1024 * 1024 + 1
        cases = [(SIGNIN, Reply(200, stream_size=over, announce_length=False),
                  "Failed to parse login response: "),
                 (TOKENS, Reply(200, stream_size=1 << 40), "Failed to parse token response: ")]
        for path, reply, start in cases:
            with self.subTest(path=path):
                for endpoint in (SIGNIN, TOKENS):
                    self.portal.add(endpoint)
                self.portal.script(path, reply)
                self.assertEqual(self.signin(), (1, "", f"{start}Antwort zu groß: mehr als 64 MiB "
                                                        f"von {self.portal.base}{path}\n"))

    def test_unreachable_portal_and_unusable_address_fail_the_login_request(self):
        port = free_port()
        for url, start in [(f"http://127.0.0.1:{port}", f"Login request failed: error sending request for url "
                                                       f"(http://127.0.0.1:{port}/api/auth/signin): "),
                           ("localhost:8080", "Login request failed: "),
                           ("", "Login request failed: builder error")]:
            with self.subTest(url=url):
                status, out, err = self.signin(url=url)
                self.assertEqual((status, out), (1, ""))
                self.assertTrue(err.startswith(start), err)

    def test_token_request_not_sent_fails_with_its_own_text(self):
        self.portal.script(TOKENS, Reply(200, stall=40))
        status, out, err = self.signin()
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, f"Token request failed: error sending request for url "
                              f"({self.portal.base}/api/tokens/create): operation timed out\n")

    def test_without_url_the_local_portal_on_port_8080_is_asked(self):
        try:
            portal = Portal(port=8080, users={"a@b.de": "pw"})
        except OSError:
            self.skipTest("port 8080 is taken on this machine")
        self.addCleanup(portal.stop)
        status, out, err = run("--studyuid", "9.9", "--email", "a@b.de", "--password", "pw")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, portal.created_tokens[0][0] + "\n")


if __name__ == "__main__":
    unittest.main()
