"""A scriptable HTTP server on 127.0.0.1 that plays a DLX server (or any web peer).

Each path gets a list of replies, used one per request in order (the last one repeats):

    with DlxServer() as dlx:
        dlx.add("/link", Reply.redirect(302, dlx.url("/next")))
        dlx.add("/next", Reply(200, b"hello", content_type="text/plain; charset=utf-8"))
        ... dlx.url("/link") ...
        dlx.requests  # every request received, in order

Replies can also break the connection in the middle of the body, stall before
answering or in the middle of the body, trickle the body byte by byte, leave out the
Content-Length (the body then ends with the connection), or stream a generated body. Run as a script it serves a directory of files.
"""

import argparse
import json
import socket
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


@dataclass
class RecordedRequest:
    method: str
    path: str
    headers: list  # (name, value) pairs as received, in order
    body: bytes
    port: int  # the port of the server that received it

    def header(self, name):
        """The first value of a header (any letter case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_names(self):
        return [key.lower() for key, _ in self.headers]


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    content_type: object = None  # text, raw bytes, or None for no Content-Type header
    headers: list = field(default_factory=list)
    break_after: int = None  # send this many body bytes of the announced length, then close
    stall: float = 0.0  # seconds to wait before answering
    stall_body: float = 0.0  # seconds to wait after the head before the body
    stream_size: int = None  # a generated body of this many bytes instead of `body`
    announce_length: bool = True  # False: no Content-Length, the body ends with the connection
    pause_after: int = None  # send this many body bytes, then wait `pause` seconds
    pause: float = 0.0
    trickle: float = 0.0  # seconds to wait before each body byte

    @staticmethod
    def redirect(status, location):
        return Reply(status, headers=[("Location", location)])

    @staticmethod
    def json(status, value):
        return Reply(status, json.dumps(value).encode(), content_type="application/json")


def server_headers(peer, handler):
    """Headers the server adds to every reply (for example CORS headers of a portal)."""
    return peer.reply_headers(handler.headers) if hasattr(peer, "reply_headers") else []


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # quiet
        pass

    def _handle(self):
        server = self.server.peer
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        recorded = RecordedRequest(self.command, self.path, list(self.headers.items()), body,
                                   server.port)
        with server.lock:
            server.requests.append(recorded)
        reply = server.next_reply(recorded)
        if reply is None:
            reply = Reply(404, b"not found", content_type="text/plain")
        if callable(reply):
            reply = reply(recorded)
        self._send(reply)

    def _send(self, reply):
        if reply.stall:
            time.sleep(reply.stall)
        raw_status = f"HTTP/1.1 {reply.status} {self.responses.get(reply.status, ('Whatever',))[0]}\r\n"
        head = raw_status.encode()
        if reply.content_type is not None:
            value = reply.content_type
            head += b"Content-Type: " + (value if isinstance(value, bytes) else value.encode()) + b"\r\n"
        for name, value in list(server_headers(self.server.peer, self)) + list(reply.headers):
            head += f"{name}: {value}\r\n".encode()
        size = reply.stream_size if reply.stream_size is not None else len(reply.body)
        if reply.announce_length:
            head += f"Content-Length: {size}\r\n".encode()
        if reply.break_after is not None or not reply.announce_length:
            head += b"Connection: close\r\n"
            self.close_connection = True
        head += b"\r\n"
        self.wfile.write(head)
        self.wfile.flush()
        if reply.stall_body:
            time.sleep(reply.stall_body)
        if self.command == "HEAD":
            return
        if reply.break_after is not None:
            self.wfile.write(reply.body[: reply.break_after])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if reply.pause_after is not None:
            self.wfile.write(reply.body[: reply.pause_after])
            self.wfile.flush()
            time.sleep(reply.pause)
            self.wfile.write(reply.body[reply.pause_after:])
            self.wfile.flush()
            return
        if reply.trickle:
            for i in range(len(reply.body)):
                time.sleep(reply.trickle)
                self.wfile.write(reply.body[i:i + 1])
                self.wfile.flush()
            return
        if reply.stream_size is not None:
            chunk = bytes(range(256)) * 256
            left = reply.stream_size
            while left > 0:
                piece = chunk[: min(left, len(chunk))]
                self.wfile.write(piece)
                left -= len(piece)
        else:
            self.wfile.write(reply.body)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle


class QuietServer(ThreadingHTTPServer):
    """Clients that go away mid-answer are expected here, not worth a traceback."""

    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


class DlxServer:
    """An HTTP server on 127.0.0.1 and a free port, answering from scripted replies."""

    handler = _Handler

    def __init__(self, port=0):
        self.lock = threading.Lock()
        self.requests = []
        self._routes = {}
        self._fallback = None
        self._httpd = QuietServer(("127.0.0.1", port), self.handler)
        self._httpd.peer = self
        self.port = self._httpd.server_address[1]
        self._wrap_socket()
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def _wrap_socket(self):
        pass

    scheme = "http"

    def url(self, path="/", host="127.0.0.1"):
        return f"{self.scheme}://{host}:{self.port}{path}"

    def add(self, path, *replies):
        """Scripts the replies for a path (with or without query); the last one repeats."""
        with self.lock:
            self._routes[path] = list(replies)

    def fallback(self, reply):
        """The reply for any path without a script (a Reply or a function of the request)."""
        self._fallback = reply

    def next_reply(self, request):
        with self.lock:
            path = request.path
            replies = self._routes.get(path)
            if replies is None:
                replies = self._routes.get(urlsplit(path).path)
            if not replies:
                return self._fallback
            return replies.pop(0) if len(replies) > 1 else replies[0]

    def requests_to(self, path):
        with self.lock:
            return [r for r in self.requests if urlsplit(r.path).path == path]

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def redirect_chain(servers, count, final_reply, status=302, prefix="/hop"):
    """Scripts `count` redirects that alternate between the given servers (and between the
    host names 127.0.0.1 and localhost), ending at a path answered with `final_reply`.
    Returns the URL of the first request and the URL of the final one."""
    urls = []
    for i in range(count + 1):
        server = servers[i % len(servers)]
        host = "127.0.0.1" if i % 2 == 0 else "localhost"
        urls.append((server, f"{prefix}{i}", server.url(f"{prefix}{i}", host=host)))
    for i, (server, path, _) in enumerate(urls):
        if i < count:
            server.add(path, Reply.redirect(status, urls[i + 1][2]))
        else:
            server.add(path, final_reply)
    return urls[0][2], urls[-1][2]


def main():
    parser = argparse.ArgumentParser(description="Serve scripted replies on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script", help="JSON file: {path: [{status, body, contentType}, ...]}")
    args = parser.parse_args()
    server = DlxServer(args.port)
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            for path, replies in json.load(f).items():
                server.add(path, *[Reply(r.get("status", 200), r.get("body", "").encode(),
                                         content_type=r.get("contentType")) for r in replies])
    print(server.url("/"), flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        server.stop()


if __name__ == "__main__":
    main()
