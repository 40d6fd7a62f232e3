"""dlx_fetch and dlx_fetch_binary against real HTTP peers on loopback."""

import base64
import json
import unittest

from peers.dlx_server import DlxServer, Reply, redirect_chain
from peers.https_server import HttpsServer, MixedServer
from peers.proxy import RecordingProxy
from support import env_with, free_port, invoke, invoke_error, invoke_ok

PROXY_VARS = ["HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
              "NO_PROXY", "no_proxy"]


def clean_env(**overrides):
    """The environment without any proxy setting, plus the overrides."""
    values = {name: None for name in PROXY_VARS}
    values.update(overrides)
    return env_with(**values)


def fetch(request, binary=False, env=None):
    return invoke_ok("dlx_fetch_binary" if binary else "dlx_fetch", {"request": request},
                     env=env or clean_env())


def fetch_error(request, binary=False, env=None):
    return invoke_error("dlx_fetch_binary" if binary else "dlx_fetch", {"request": request},
                        env=env or clean_env())


class FetchRequests(unittest.TestCase):
    def setUp(self):
        self.dlx = DlxServer()
        self.addCleanup(self.dlx.stop)

    def test_method_names_map_to_get_post_put_and_delete(self):
        self.dlx.add("/m", Reply(200, b"ok", content_type="text/plain"))
        cases = [(None, "GET"), ("patch", "GET"), ("HEAD", "GET"), ("", "GET"), ("get", "GET"),
                 ("post", "POST"), ("Put", "PUT"), ("delete", "DELETE")]
        for method, sent in cases:
            with self.subTest(method=method):
                request = {"url": self.dlx.url("/m")}
                if method is not None:
                    request["method"] = method
                fetch(request)
                self.assertEqual(self.dlx.requests[-1].method, sent)

    def test_binary_fetch_sends_only_post_as_itself(self):
        self.dlx.add("/m", Reply(200, b"ok"))
        for method, sent in [("PUT", "GET"), ("DELETE", "GET"), ("post", "POST"), ("patch", "GET")]:
            with self.subTest(method=method):
                fetch({"url": self.dlx.url("/m"), "method": method}, binary=True)
                self.assertEqual(self.dlx.requests[-1].method, sent)

    def test_body_headers_and_defaults_reach_the_server_unchanged(self):
        self.dlx.add("/post", Reply(200, b"{}", content_type="application/json"))
        fetch({"url": self.dlx.url("/post"), "method": "POST", "body": '{"a":"ä"}',
               "headers": {"Content-Type": "application/json", "X-Custom": "1"}})
        seen = self.dlx.requests[-1]
        self.assertEqual(seen.body, '{"a":"ä"}'.encode())
        self.assertEqual(seen.header("Content-Type"), "application/json")
        self.assertEqual(seen.header("X-Custom"), "1")
        self.assertEqual(seen.header("Accept"), "*/*")
        for absent in ["user-agent", "accept-encoding", "expect", "cookie"]:
            self.assertNotIn(absent, seen.header_names())

    def test_body_without_content_type_gets_none_added(self):
        self.dlx.add("/post", Reply(200))
        fetch({"url": self.dlx.url("/post"), "method": "POST", "body": "x=1"})
        self.assertIsNone(self.dlx.requests[-1].header("Content-Type"))

    def test_empty_headers_send_only_the_accept_default_and_a_given_accept_wins(self):
        self.dlx.add("/h", Reply(200))
        fetch({"url": self.dlx.url("/h"), "headers": {}})
        names = [n for n in self.dlx.requests[-1].header_names() if n not in ("host",)]
        self.assertEqual(names, ["accept"])
        fetch({"url": self.dlx.url("/h"), "headers": {"accept": "application/json"}})
        self.assertEqual(self.dlx.requests[-1].header("Accept"), "application/json")
        self.assertEqual(self.dlx.requests[-1].header_names().count("accept"), 1)

    def test_only_url_in_the_request_is_enough(self):
        self.dlx.add("/u", Reply(200, b"x"))
        answer = invoke("dlx_fetch", {"request": {"url": self.dlx.url("/u"), "extra": 1}},
                        env=clean_env())
        self.assertTrue(answer["ok"], answer)

    def test_missing_url_fails_argument_decoding(self):
        self.assertEqual(invoke_error("dlx_fetch", {"request": {}}),
                         "invalid args `request` for command `dlx_fetch`: missing field `url`")


class FetchResults(unittest.TestCase):
    def setUp(self):
        self.dlx = DlxServer()
        self.addCleanup(self.dlx.stop)

    def test_error_statuses_are_returned_as_data_with_keys_in_order(self):
        html = b"<html><body>Nicht gefunden</body></html>"
        self.dlx.add("/missing", Reply(404, html, content_type="text/html; charset=utf-8"))
        answer = invoke("dlx_fetch", {"request": {"url": self.dlx.url("/missing")}}, env=clean_env())
        self.assertTrue(answer["ok"])
        self.assertEqual(list(answer["value"].keys()), ["status", "body", "contentType", "finalUrl"])
        self.assertEqual(answer["value"], {"status": 404, "body": html.decode(),
                                           "contentType": "text/html; charset=utf-8",
                                           "finalUrl": self.dlx.url("/missing")})

    def test_binary_result_holds_base64_of_the_raw_bytes(self):
        raw = bytes(range(256)) + b"\x00\xff"
        self.dlx.add("/bin", Reply(500, raw, content_type="application/zip"))
        answer = invoke("dlx_fetch_binary", {"request": {"url": self.dlx.url("/bin")}}, env=clean_env())
        value = answer["value"]
        self.assertEqual(list(value.keys()), ["status", "bodyB64", "contentType", "finalUrl"])
        self.assertEqual(value["status"], 500)
        self.assertEqual(base64.b64decode(value["bodyB64"]), raw)
        self.assertEqual(value["bodyB64"], base64.b64encode(raw).decode())

    def test_content_type_rules(self):
        cases = [(None, "application/octet-stream"),
                 (b"text/plain; name=\xe4", "application/octet-stream"),
                 (b"", ""),
                 (b"Application/JSON;\tcharset=UTF-8", "Application/JSON;\tcharset=UTF-8")]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                self.dlx.add("/ct", Reply(200, b"x", content_type=raw))
                self.assertEqual(fetch({"url": self.dlx.url("/ct")})["contentType"], expected)

    def test_empty_body_gives_empty_text_and_empty_base64(self):
        self.dlx.add("/empty", Reply(204))
        self.assertEqual(fetch({"url": self.dlx.url("/empty")})["body"], "")
        self.assertEqual(fetch({"url": self.dlx.url("/empty")}, binary=True)["bodyB64"], "")

    def test_bodies_are_decoded_by_their_charset(self):
        text = "Grüße, Ärzte € ½"
        cases = [("text/html; charset=ISO-8859-1", "Grüße, Ärzte ½".encode("latin-1"), "Grüße, Ärzte ½"),
                 ('text/plain; charset="windows-1252"', text.encode("cp1252"), text),
                 ("text/plain; charset=iso-8859-15", "Grüße € ".encode("iso-8859-15"), "Grüße € "),
                 ("text/plain; charset=utf-16le", text.encode("utf-16-le"), text),
                 ("text/plain; charset=UTF-16BE", text.encode("utf-16-be"), text),
                 ("text/plain", text.encode(), text),
                 ("text/plain; charset=no-such-charset", text.encode(), text),
                 ("text/plain; charset=utf-8", b"ok \xff\xfe end", "ok \ufffd\ufffd end"),
                 ("application/json", b"\xef\xbb\xbf{}", "{}")]
        for content_type, raw, expected in cases:
            with self.subTest(content_type=content_type):
                self.dlx.add("/cs", Reply(200, raw, content_type=content_type))
                self.assertEqual(fetch({"url": self.dlx.url("/cs")})["body"], expected)

    def test_final_url_is_normalised(self):
        self.dlx.add("/a/c", Reply(200))
        url = f"HTTP://LocalHost:{self.dlx.port}/a/b/../c"
        self.assertEqual(fetch({"url": url})["finalUrl"], f"http://localhost:{self.dlx.port}/a/c")
        self.dlx.add("/", Reply(200))
        self.assertEqual(fetch({"url": f"http://127.0.0.1:{self.dlx.port}"})["finalUrl"],
                         f"http://127.0.0.1:{self.dlx.port}/")
        self.dlx.add("/a%20b", Reply(200))
        self.assertEqual(fetch({"url": f" http://127.0.0.1:{self.dlx.port}/a b?q=Mü ller#x y\n"})["finalUrl"],
                         f"http://127.0.0.1:{self.dlx.port}/a%20b?q=M%C3%BC%20ller#x%20y")
        self.assertEqual(self.dlx.requests[-1].path, "/a%20b?q=M%C3%BC%20ller")


class Redirects(unittest.TestCase):
    def setUp(self):
        self.a = DlxServer()
        self.b = DlxServer()
        self.addCleanup(self.a.stop)
        self.addCleanup(self.b.stop)

    def test_two_redirects_give_the_third_url(self):
        first, last = redirect_chain([self.a, self.b], 2, Reply(200, b"end", content_type="text/plain"))
        answer = fetch({"url": first})
        self.assertEqual((answer["status"], answer["body"], answer["finalUrl"]), (200, "end", last))

    def test_ten_redirects_are_followed_and_eleven_fail(self):
        first, last = redirect_chain([self.a, self.b], 10, Reply(200, b"end"))
        self.assertEqual(fetch({"url": first})["finalUrl"], last)
        first, _ = redirect_chain([self.a, self.b], 11, Reply(200, b"end"), prefix="/long")
        error = fetch_error({"url": first})
        self.assertTrue(error.startswith("error following redirect for url (http"), error)
        self.assertTrue(error.endswith(": too many redirects"), error)

    def test_authorization_is_dropped_on_another_host_while_custom_headers_travel(self):
        first, _ = redirect_chain([self.a, self.b], 3, Reply(200))
        fetch({"url": first, "headers": {"Authorization": "Bearer secret", "Cookie": "a=b",
                                         "X-DICOM-LINK-EXCHANGE": "true"}})
        hops = sorted(self.a.requests + self.b.requests, key=lambda r: r.path)
        self.assertEqual(len(hops), 4)
        self.assertEqual(hops[0].header("Authorization"), "Bearer secret")
        self.assertEqual(hops[0].header("Cookie"), "a=b")
        for hop in hops[1:]:
            self.assertIsNone(hop.header("Authorization"))
            self.assertIsNone(hop.header("Cookie"))
        for hop in hops:
            self.assertEqual(hop.header("X-DICOM-LINK-EXCHANGE"), "true")

    def test_credentials_are_dropped_when_only_the_port_changes(self):
        self.a.add("/one", Reply.redirect(307, self.b.url("/two")))
        self.b.add("/two", Reply(200))
        sensitive = {"Authorization": "Basic eDp5", "Cookie": "s=1", "Cookie2": "$Version=1",
                     "Proxy-Authorization": "Basic eDp5", "WWW-Authenticate": "Basic"}
        fetch({"url": self.a.url("/one"), "headers": {**sensitive, "X-Keep": "yes"}})
        first, second = self.a.requests[0], self.b.requests[0]
        for name in sensitive:
            self.assertIsNotNone(first.header(name), name)
            self.assertIsNone(second.header(name), name)
        self.assertEqual(second.header("X-Keep"), "yes")

    def test_authorization_is_kept_on_the_same_host_and_port(self):
        self.a.add("/one", Reply.redirect(302, "/two"))
        self.a.add("/two", Reply(200))
        fetch({"url": self.a.url("/one"), "headers": {"Authorization": "Bearer x"}})
        two = self.a.requests_to("/two")[0]
        self.assertEqual(two.header("Authorization"), "Bearer x")
        self.assertEqual(two.header("Referer"), self.a.url("/one"))

    def test_credentials_are_dropped_when_only_the_scheme_changes(self):
        with MixedServer() as server:
            plain = server.url("/two", scheme="http")
            server.add("/one", Reply.redirect(302, plain))
            server.add("/two", Reply(200, b"end", content_type="text/plain"))
            answer = fetch({"url": server.url("/one"),
                            "headers": {"Authorization": "Bearer secret", "Cookie": "s=1",
                                        "X-Keep": "yes"}},
                           env=clean_env(SSL_CERT_FILE=str(server.cert)))
            self.assertEqual((answer["body"], answer["finalUrl"]), ("end", plain))
            one, two = server.requests_to("/one")[0], server.requests_to("/two")[0]
            self.assertEqual((one.header("Authorization"), one.header("Cookie")),
                             ("Bearer secret", "s=1"))
            # Same host and port, yet another origin.
            self.assertIsNone(two.header("Authorization"))
            self.assertIsNone(two.header("Cookie"))
            self.assertEqual(two.header("X-Keep"), "yes")

    def test_referer_names_the_previous_url_without_user_and_fragment(self):
        self.a.add("/one", Reply.redirect(301, self.b.url("/two")))
        self.b.add("/two", Reply(200))
        fetch({"url": f"http://user:pw@127.0.0.1:{self.a.port}/one?q=1#frag"})
        self.assertEqual(self.b.requests_to("/two")[0].header("Referer"), self.a.url("/one?q=1"))

    def test_see_other_turns_post_into_get_and_temporary_redirect_keeps_it(self):
        # 301, 302 and 303 drop the body and its Content-Type for every method, GET included.
        cases = [(301, "POST", "GET", b""), (302, "POST", "GET", b""), (303, "POST", "GET", b""),
                 (307, "POST", "POST", b"payload"), (308, "POST", "POST", b"payload"),
                 (302, "PUT", "GET", b""), (307, "DELETE", "DELETE", b"payload"),
                 (301, "GET", "GET", b""), (302, "GET", "GET", b""), (303, "GET", "GET", b""),
                 (307, "GET", "GET", b"payload")]
        for status, method, sent, body in cases:
            with self.subTest(status=status, method=method):
                self.a.add("/from", Reply.redirect(status, self.a.url("/to")))
                self.a.add("/to", Reply(200))
                fetch({"url": self.a.url("/from"), "method": method, "body": "payload",
                       "headers": {"Content-Type": "text/plain"}})
                last = self.a.requests[-1]
                self.assertEqual((last.path, last.method, last.body), ("/to", sent, body))
                self.assertEqual(last.header("Content-Type") is not None, body != b"")

    def test_a_redirect_body_that_never_comes_does_not_hold_up_the_next_hop(self):
        self.a.add("/stalled", Reply(302, b"moved", headers=[("Location", self.b.url("/there"))],
                                     stall_body=60))
        self.b.add("/there", Reply(200, b"arrived", content_type="text/plain"))
        answer = fetch({"url": self.a.url("/stalled")})
        self.assertEqual((answer["body"], answer["finalUrl"]), ("arrived", self.b.url("/there")))

    def test_redirect_to_another_scheme_fails(self):
        for location in ["ftp://127.0.0.1/x", "file:///etc/passwd"]:
            with self.subTest(location=location):
                self.a.add("/other", Reply.redirect(302, location))
                error = fetch_error({"url": self.a.url("/other")})
                self.assertEqual(error, f"error following redirect for url ({self.a.url('/other')}): "
                                        "URL scheme is not allowed")


class Failures(unittest.TestCase):
    def test_unusable_urls_are_builder_errors(self):
        refused = ": URL scheme is not allowed"
        cases = [("not a url", "builder error: "), ("127.0.0.1:8080/x", "builder error: "),
                 ("ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x)" + refused),
                 ("file:///etc/passwd", "builder error for url (file:///etc/passwd)" + refused),
                 ("data:text/plain,x", "builder error for url (data:text/plain,x)" + refused)]
        for url, start in cases:
            with self.subTest(url=url):
                error = fetch_error({"url": url})
                self.assertTrue(error.startswith(start), error)

    def test_invalid_header_name_or_value_is_a_builder_error_naming_the_url(self):
        for headers in [{"bad name": "x"}, {"": "x"}, {"X-Ok": "line\nbreak"}]:
            with self.subTest(headers=headers):
                error = fetch_error({"url": "http://127.0.0.1:9/x", "headers": headers})
                self.assertTrue(error.startswith("builder error for url (http://127.0.0.1:9/x): "), error)

    def test_refused_connection_names_the_url(self):
        port = free_port()
        error = fetch_error({"url": f"http://127.0.0.1:{port}"})
        self.assertTrue(error.startswith(f"error sending request for url (http://127.0.0.1:{port}/): "), error)

    def test_self_signed_certificate_is_refused(self):
        with HttpsServer() as server:
            server.add("/", Reply(200, b"secret"))
            error = fetch_error({"url": server.url("/")})
            self.assertTrue(error.startswith(f"error sending request for url ({server.url('/')}): "), error)
            self.assertIn("certificate", error)
            self.assertEqual(server.requests, [])

    def test_certificate_trusted_through_ssl_cert_file_is_accepted_for_its_names_only(self):
        with HttpsServer(alt_names="IP:127.0.0.1") as server:
            server.add("/", Reply(200, b"trusted", content_type="text/plain"))
            env = clean_env(SSL_CERT_FILE=str(server.cert))
            self.assertEqual(fetch({"url": server.url("/")}, env=env)["body"], "trusted")
            # The same trusted certificate does not name "localhost".
            url = f"https://localhost:{server.port}/"
            error = fetch_error({"url": url}, env=env)
            self.assertTrue(error.startswith(f"error sending request for url ({url}): "), error)
            self.assertEqual(len(server.requests), 1)

    def test_ssl_cert_file_naming_no_file_leaves_the_system_trust_store_in_place(self):
        with HttpsServer() as server:
            error = fetch_error({"url": server.url("/")},
                                env=clean_env(SSL_CERT_FILE="/nonexistent/bundle.pem"))
            # Refused for the unknown certificate, not for a missing bundle.
            self.assertIn("certificate", error)
            self.assertNotIn("bundle.pem", error)
            self.assertEqual(server.requests, [])

    def test_broken_body_fails_with_a_body_error(self):
        with DlxServer() as dlx:
            dlx.add("/broken", Reply(200, b"x" * 10000, break_after=100))
            error = fetch_error({"url": dlx.url("/broken")})
            self.assertTrue(error.startswith(f"request or response body error for url ({dlx.url('/broken')})"), error)

    def test_silent_server_times_out_after_thirty_seconds(self):
        with DlxServer() as dlx:
            dlx.add("/slow", Reply(200, stall=40))
            error = fetch_error({"url": dlx.url("/slow")})
            self.assertEqual(error, f"error sending request for url ({dlx.url('/slow')}): operation timed out")

    def test_body_gets_thirty_seconds_of_its_own_after_the_head(self):
        with DlxServer() as dlx:
            dlx.add("/late", Reply(200, b"late body", content_type="text/plain", stall=20, stall_body=20))
            self.assertEqual(fetch({"url": dlx.url("/late")})["body"], "late body")
            dlx.add("/stuck", Reply(200, b"never", stall_body=40))
            error = fetch_error({"url": dlx.url("/stuck")})
            self.assertEqual(error, f"error decoding response body for url ({dlx.url('/stuck')}): operation timed out")


MIB = 1024 * 1024


class BodyLimits(unittest.TestCase):
    def setUp(self):
        self.dlx = DlxServer()
        self.addCleanup(self.dlx.stop)

    def too_large(self, path, limit):
        return f"Antwort zu groß: mehr als {limit} MiB von {self.dlx.url(path)}"

    def test_text_body_up_to_64_mib_is_kept_and_one_byte_more_fails(self):
        self.dlx.add("/full", Reply(200, b"a" * (64 * MIB), content_type="text/plain",
                                    announce_length=False))
        self.assertEqual(len(fetch({"url": self.dlx.url("/full")})["body"]), 64 * MIB)
        # Without an announced length the cap is met while reading.
        self.dlx.add("/over", Reply(200, stream_size=64 * MIB + 1, announce_length=False))
        self.assertEqual(fetch_error({"url": self.dlx.url("/over")}), self.too_large("/over", 64))

    def test_an_announced_length_beyond_the_cap_fails_before_the_body_is_read(self):
        # The server would send a terabyte; only the head is read.
        cases = [(False, 64 * MIB + 1, 64), (True, 256 * MIB + 1, 256), (True, 1 << 40, 256)]
        for binary, size, limit in cases:
            with self.subTest(binary=binary, size=size):
                self.dlx.add("/huge", Reply(200, stream_size=size))
                self.assertEqual(fetch_error({"url": self.dlx.url("/huge")}, binary=binary),
                                 self.too_large("/huge", limit))

    def test_the_cap_holds_for_the_body_as_the_page_receives_it(self):
        # A control byte is six bytes of JSON text ("\\u0001"): 64 MiB of text hold
        # 11184810 of them, and one more passes the cap.
        fitting = (64 * MIB) // 6
        self.dlx.add("/fits", Reply(200, b"\x01" * fitting, content_type="text/plain"))
        self.assertEqual(fetch({"url": self.dlx.url("/fits")})["body"], "\x01" * fitting)
        for path, size in [("/one-more", fitting + 1), ("/all", 64 * MIB)]:
            with self.subTest(size=size):
                self.dlx.add(path, Reply(200, b"\x01" * size, content_type="text/plain"))
                self.assertEqual(fetch_error({"url": self.dlx.url(path)}),
                                 f"Antwort zu groß: als Text mehr als 64 MiB von {self.dlx.url(path)}")

    def test_binary_body_beyond_64_mib_is_kept(self):
        self.dlx.add("/bin", Reply(200, stream_size=64 * MIB + 1, announce_length=False))
        body = base64.b64decode(fetch({"url": self.dlx.url("/bin")}, binary=True)["bodyB64"])
        self.assertEqual(len(body), 64 * MIB + 1)


class Proxies(unittest.TestCase):
    def setUp(self):
        self.dlx = DlxServer()
        self.proxy = RecordingProxy()
        self.addCleanup(self.dlx.stop)
        self.addCleanup(self.proxy.stop)
        self.dlx.add("/p", Reply(200, b"via", content_type="text/plain"))

    def test_proxy_variables_in_either_case_are_honoured(self):
        for name in ["HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"]:
            with self.subTest(variable=name):
                before = len(self.proxy.seen)
                answer = fetch({"url": self.dlx.url("/p")}, env=clean_env(**{name: self.proxy.url}))
                self.assertEqual(answer["body"], "via")
                self.assertEqual(self.proxy.targets()[before:], [self.dlx.url("/p")])
                # The proxy sees the request as the server would: Accept is the only default.
                self.assertEqual([k.lower() for k, _ in self.proxy.seen[-1][2]], ["host", "accept"])

    def test_https_proxy_is_used_for_https_urls_through_a_tunnel(self):
        with HttpsServer() as server:
            server.add("/", Reply(200))
            env = clean_env(HTTPS_PROXY=self.proxy.url)
            fetch_error({"url": server.url("/")}, env=env)  # the certificate is still refused
            self.assertEqual(self.proxy.targets(), [f"127.0.0.1:{server.port}"])
            self.assertEqual(self.proxy.seen[0][0], "CONNECT")
            self.assertEqual([k.lower() for k, _ in self.proxy.seen[0][2]], ["host"])

    def test_no_proxy_is_respected(self):
        for no_proxy in ["127.0.0.1", "127.0.0.0/8", "*", "localhost,127.0.0.1"]:
            for name in ["NO_PROXY", "no_proxy"]:
                with self.subTest(no_proxy=no_proxy, variable=name):
                    env = clean_env(HTTP_PROXY=self.proxy.url, **{name: no_proxy})
                    self.assertEqual(fetch({"url": self.dlx.url("/p")}, env=env)["body"], "via")
        self.assertEqual(self.proxy.seen, [])

    def test_international_host_names_travel_in_their_ascii_form(self):
        url = "http://Röntgen-Praxis.invalid/studie"
        ascii_url = "http://xn--rntgen-praxis-imb.invalid/studie"
        answer = fetch({"url": url}, env=clean_env(HTTP_PROXY=self.proxy.url))
        self.assertEqual((answer["status"], answer["finalUrl"]), (502, ascii_url))
        method, target, headers = self.proxy.seen[-1]
        self.assertEqual((method, target), ("GET", ascii_url))
        self.assertEqual(dict((k.lower(), v) for k, v in headers)["host"], "xn--rntgen-praxis-imb.invalid")

    def test_proxy_for_another_scheme_is_not_used(self):
        fetch({"url": self.dlx.url("/p")}, env=clean_env(HTTPS_PROXY=self.proxy.url))
        self.assertEqual(self.proxy.seen, [])

    def test_unreachable_proxy_fails_the_request(self):
        error = fetch_error({"url": self.dlx.url("/p")},
                            env=clean_env(HTTP_PROXY=f"http://127.0.0.1:{free_port()}"))
        self.assertTrue(error.startswith(f"error sending request for url ({self.dlx.url('/p')})"), error)


if __name__ == "__main__":
    unittest.main()
