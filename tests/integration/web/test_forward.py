"""dicom_forward against the portal peer."""

import json
import unittest

from peers.dlx_server import Reply
from peers.portal import Portal
from support import env_with, free_port, invoke, invoke_error

NO_PROXY = {name: None for name in ["HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"]}


def forward(request):
    return invoke("dicom_forward", {"request": request}, env=env_with(**NO_PROXY))


class Forward(unittest.TestCase):
    def setUp(self):
        self.portal = Portal()
        self.addCleanup(self.portal.stop)

    def request(self, **changes):
        request = {"studyUid": "1.2.840.1", "backendUrl": self.portal.base, "backendToken": "tok",
                   "aet": "PACS", "host": "pacs.local", "port": 104}
        request.update(changes)
        return request

    def test_forward_posts_the_node_as_compact_json_with_the_bearer_token(self):
        answer = forward(self.request(backendUrl=self.portal.base + "//"))
        self.assertEqual(answer, {"ok": True, "value": "DICOM forwarded successfully"})
        seen = self.portal.requests[-1]
        self.assertEqual((seen.method, seen.path), ("POST", "/api/studies/1.2.840.1/dicom-forward"))
        self.assertEqual(seen.body, b'{"aet":"PACS","host":"pacs.local","port":104}')
        self.assertEqual(seen.header("Authorization"), "Bearer tok")
        self.assertEqual(seen.header("Content-Type"), "application/json")
        self.assertEqual(seen.header("Accept"), "*/*")
        self.assertIsNone(seen.header("User-Agent"))
        self.assertEqual(self.portal.forwards, [("1.2.840.1", {"aet": "PACS", "host": "pacs.local", "port": 104})])

    def test_statuses_outside_2xx_fail_with_code_and_reason(self):
        path = "/api/studies/1.2.840.1/dicom-forward"
        cases = [(204, None), (200, None), (403, "Forward failed: HTTP 403 Forbidden"),
                 (404, "Forward failed: HTTP 404 Not Found"),
                 (500, "Forward failed: HTTP 500 Internal Server Error"),
                 (599, "Forward failed: HTTP 599 <unknown status code>")]
        for status, text in cases:
            with self.subTest(status=status):
                self.portal.script(path, Reply(status, b"" if status == 204 else b"{}"))
                answer = forward(self.request())
                if text is None:
                    self.assertEqual(answer, {"ok": True, "value": "DICOM forwarded successfully"})
                else:
                    self.assertEqual(answer, {"ok": False, "error": text})

    def test_an_endless_answer_body_is_not_read(self):
        self.portal.script("/api/studies/1.2.840.1/dicom-forward", Reply(200, stream_size=1 << 40))
        self.assertEqual(forward(self.request()), {"ok": True, "value": "DICOM forwarded successfully"})

    def test_unreachable_portal_gives_the_client_error(self):
        port = free_port()
        answer = forward(self.request(backendUrl=f"http://127.0.0.1:{port}/"))
        self.assertTrue(answer["error"].startswith(
            f"error sending request for url (http://127.0.0.1:{port}/api/studies/1.2.840.1/dicom-forward): "),
            answer)

    def test_missing_or_mistyped_fields_fail_decoding(self):
        request = self.request()
        del request["aet"]
        self.assertEqual(invoke_error("dicom_forward", {"request": request}),
                         "invalid args `request` for command `dicom_forward`: missing field `aet`")
        error = invoke_error("dicom_forward", {"request": self.request(port="104")})
        self.assertTrue(error.startswith("invalid args `request` for command `dicom_forward`: invalid type"), error)
        self.assertEqual(self.portal.requests, [])


if __name__ == "__main__":
    unittest.main()
