"""A scriptable DICOM storage/verification node for what no real node does on demand:
rejections, refused contexts, chosen statuses, A-ABORT, silence, broken answers and
chosen maximum lengths. It records every PDU it receives so tests can check framing.

    with FakeScp(responses=[0xB007, "abort"]) as scp:
        ... connect to 127.0.0.1:scp.port ...
        scp.messages  # one entry per DIMSE request: command fields and data PDVs
"""

import os
import socket
import struct
import threading
import time

PDU_ASSOCIATE_RQ = 0x01
PDU_P_DATA = 0x04
PDU_RELEASE_RQ = 0x05
PDU_ABORT = 0x07


def _item(item_type, body):
    return struct.pack(">BBH", item_type, 0, len(body)) + body


def _pdu(pdu_type, body):
    return struct.pack(">BBI", pdu_type, 0, len(body)) + body


def encode_element(group, element, value):
    if len(value) % 2:
        value += b"\0"
    return struct.pack("<HHI", group, element, len(value)) + value


def encode_command(elements):
    """Implicit VR Little Endian command set with group length; elements: {element: bytes}."""
    body = b"".join(encode_element(0, e, v) for e, v in sorted(elements.items()))
    return encode_element(0, 0, struct.pack("<I", len(body))) + body


def decode_implicit(data):
    """Top-level elements of an Implicit VR Little Endian data set: {(group, element): bytes}."""
    out = {}
    pos = 0
    while pos + 8 <= len(data):
        group, element, length = struct.unpack_from("<HHI", data, pos)
        pos += 8
        out[(group, element)] = data[pos:pos + length]
        pos += length
    return out


def parse_associate_rq(body):
    """Calling/called AE, contexts [(id, abstract, [ts...])], user items {type: bytes}."""
    called = body[4:20].decode().rstrip()
    calling = body[20:36].decode().rstrip()
    pos = 68
    contexts, user = [], {}
    app_context = None
    while pos + 4 <= len(body):
        item_type, _, length = struct.unpack_from(">BBH", body, pos)
        item = body[pos + 4:pos + 4 + length]
        pos += 4 + length
        if item_type == 0x10:
            app_context = item.decode()
        elif item_type == 0x20:
            ctx_id = item[0]
            sub, abstract, syntaxes = 4, None, []
            while sub + 4 <= len(item):
                st, _, sl = struct.unpack_from(">BBH", item, sub)
                value = item[sub + 4:sub + 4 + sl].decode()
                sub += 4 + sl
                if st == 0x30:
                    abstract = value
                elif st == 0x40:
                    syntaxes.append(value)
            contexts.append((ctx_id, abstract, syntaxes))
        elif item_type == 0x50:
            sub = 0
            while sub + 4 <= len(item):
                st, _, sl = struct.unpack_from(">BBH", item, sub)
                user[st] = item[sub + 4:sub + 4 + sl]
                sub += 4 + sl
    return {"called": called, "calling": calling, "contexts": contexts, "user": user,
            "protocol": struct.unpack_from(">H", body, 0)[0], "app_context": app_context}


class FakeScp:
    """Options:
    reject: (result, source, reason) answers the A-ASSOCIATE-RQ with A-ASSOCIATE-RJ.
    association_answer: raw PDU bytes sent instead of an A-ASSOCIATE-AC.
    accept: function(abstract, proposed_syntaxes) -> accepted syntax or None (refused);
            default accepts the first proposed syntax.
    max_length: announced maximum length; None leaves the item out.
    protocol_version: announced in the A-ASSOCIATE-AC.
    responses: one entry per DIMSE request, in order (then status 0x0000):
      an int status; "abort" (A-ABORT, then close); "silence" (no answer, connection kept);
      "no_status" (answer without Status); "empty" (P-DATA-TF without PDV);
      "garbage" (a PDV that is no data set); "release_rp" (a PDU that is not P-DATA-TF);
      ("delay", seconds, status); ("answer_for", message_id, status) (an answer that
      names another request in Message ID Being Responded To); ("hold", path, status)
      (the answer held until the file `path` exists, as a node on a slow link the
      test lets go when it chooses).
    close_after_associate: close the socket right after the A-ASSOCIATE-AC.
    at_a_time: serve associations side by side, at most this many at once; one more is
            turned away as `turn_away` says: "reject" (A-ASSOCIATE-RJ), "close" (the
            connection closed unanswered) or "abort" (A-ASSOCIATE-AC, then A-ABORT on
            its first request). Each turned-away association is counted in `turned_away`.
    drop_after_first_answer: the association of this number (0 for the first to arrive)
            is closed without a word right after its first answer, as a link that is
            lost; every other association's answers wait until it has been, so that it
            surely has one.
    trickle_associate: seconds between the bytes of the A-ASSOCIATE-AC, sent one at a
            time, as a node that holds a read without ever going silent.
    stall_data: seconds to stop reading once a command announces a data set, as a node
            that hangs mid-transfer; then everything left is discarded and the
            connection closed. The receive buffer is kept small so the sender's writes
            block soon.
    """

    def __init__(self, reject=None, association_answer=None, accept=None, max_length=16384,
                 protocol_version=1, responses=(), close_after_associate=False,
                 stall_data=None, at_a_time=None, turn_away="reject",
                 drop_after_first_answer=None, trickle_associate=None):
        self.reject = reject
        self.association_answer = association_answer
        self.accept = accept or (lambda abstract, syntaxes: syntaxes[0])
        self.max_length = max_length
        self.protocol_version = protocol_version
        self.responses = list(responses)
        self.close_after_associate = close_after_associate
        self.stall_data = stall_data
        self.at_a_time = at_a_time
        self.turn_away = turn_away
        self.turned_away = 0
        self.drop_after_first_answer = drop_after_first_answer
        self.trickle_associate = trickle_associate
        self._dropped = threading.Event()
        self._arrived = 0
        self.most_at_once = 0
        self._open = 0
        self._count_lock = threading.Lock()
        self._sessions = []
        self.associations = []  # parsed A-ASSOCIATE-RQs
        self.pdus = []  # every PDU received: (type, raw bytes)
        self.messages = []  # {"command": {...}, "pdvs": [(ctx, control, len)], "data": bytes}
        self.endings = []  # "release", "abort" or "closed" per connection
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if stall_data is not None:
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)
        for session in self._sessions:
            session.join(timeout=10)
        self._listener.close()

    # -- serving -------------------------------------------------------------------------

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            if self.at_a_time is None:
                self._serve_one(conn)
            else:
                session = threading.Thread(target=self._serve_one, args=(conn,), daemon=True)
                self._sessions.append(session)
                session.start()

    def _serve_one(self, conn):
        with conn:
            conn.settimeout(0.2)
            try:
                self.endings.append(self._session(conn))
            except (ConnectionError, OSError):
                self.endings.append("closed")

    def _admit(self):
        """Whether one more association may be open now; counts it when it may."""
        with self._count_lock:
            if self.at_a_time is not None and self._open >= self.at_a_time:
                self.turned_away += 1
                return False
            self._open += 1
            self.most_at_once = max(self.most_at_once, self._open)
            return True

    def _leave(self):
        with self._count_lock:
            self._open -= 1

    def _turned_away(self, conn, body, rq):
        if self.turn_away == "close":
            return "closed"
        if self.turn_away == "reject":
            conn.sendall(_pdu(0x03, bytes([0, 1, 1, 2])))  # rejected permanently, by the user
            return self._drain(conn)
        conn.sendall(self._associate_ac(body, rq))
        self._read_pdu(conn)
        conn.sendall(_pdu(PDU_ABORT, b"\0\0\2\0"))
        conn.shutdown(socket.SHUT_RDWR)
        return "turned away"

    def _read_exact(self, conn, n):
        data = b""
        while len(data) < n:
            try:
                chunk = conn.recv(n - len(data))
            except socket.timeout:
                if self._stop.is_set():
                    raise ConnectionError("stopped")
                continue
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def _read_pdu(self, conn):
        header = self._read_exact(conn, 6)
        pdu_type, _, length = struct.unpack(">BBI", header)
        body = self._read_exact(conn, length)
        self.pdus.append((pdu_type, header + body))
        return pdu_type, body

    def _associate_ac(self, rq_body, rq):
        body = bytearray(rq_body[:68])
        body[0:2] = struct.pack(">H", self.protocol_version)
        items = _item(0x10, rq["app_context"].encode())
        for ctx_id, abstract, syntaxes in rq["contexts"]:
            chosen = self.accept(abstract, syntaxes)
            result = 0 if chosen else 3
            ts = (chosen or syntaxes[0]).encode()
            items += _item(0x21, bytes([ctx_id, 0, result, 0]) + _item(0x40, ts))
        user = b""
        if self.max_length is not None:
            user += _item(0x51, struct.pack(">I", self.max_length))
        user += _item(0x52, b"1.2.826.0.1.3680043.10.1.2")
        items += _item(0x50, user)
        return _pdu(0x02, bytes(body) + items)

    def _session(self, conn):
        pdu_type, body = self._read_pdu(conn)
        if pdu_type != PDU_ASSOCIATE_RQ:
            return "closed"
        rq = parse_associate_rq(body)
        if not self._admit():
            return self._turned_away(conn, body, rq)
        try:
            return self._associated(conn, body, rq)
        finally:
            self._leave()

    def _associated(self, conn, body, rq):
        with self._count_lock:
            number = self._arrived
            self._arrived += 1
        self.associations.append(rq)
        if self.reject:
            conn.sendall(_pdu(0x03, bytes([0, *self.reject])))
            return self._drain(conn)
        if self.association_answer is not None:
            conn.sendall(self.association_answer)
            return self._drain(conn)
        if self.trickle_associate is not None:
            return self._trickle(conn, self._associate_ac(body, rq))
        conn.sendall(self._associate_ac(body, rq))
        if self.close_after_associate:
            return "closed"
        message = None
        while True:
            pdu_type, body = self._read_pdu(conn)
            if pdu_type == PDU_RELEASE_RQ:
                conn.sendall(_pdu(0x06, b"\0\0\0\0"))
                return "release"
            if pdu_type == PDU_ABORT:
                return "abort"
            if pdu_type != PDU_P_DATA:
                continue
            pos = 0
            while pos < len(body):
                length, = struct.unpack_from(">I", body, pos)
                ctx, control = body[pos + 4], body[pos + 5]
                data = body[pos + 6:pos + 4 + length]
                pos += 4 + length
                if control & 1:
                    command = decode_implicit(data)
                    message = {"command": command, "command_bytes": data, "context": ctx,
                               "pdvs": [], "data": b"", "association": number}
                    if self.stall_data is not None:
                        self.messages.append(message)
                        return self._stall(conn)
                    if command.get((0, 0x0800)) == struct.pack("<H", 0x0101):
                        self._finish(conn, message)
                        if message.get("closed"):
                            return "abort"
                        message = None
                else:
                    message["pdvs"].append((ctx, control, len(data)))
                    message["data"] += data
                    if control & 2:
                        self._finish(conn, message)
                        if message.get("closed"):
                            return "abort"
                        message = None

    def _drain(self, conn):
        try:
            while True:
                pdu_type, _ = self._read_pdu(conn)
                if pdu_type == PDU_ABORT:
                    return "abort"
        except ConnectionError:
            return "closed"

    def _trickle(self, conn, answer):
        try:
            for byte in answer:
                if self._stop.wait(self.trickle_associate):
                    break
                conn.sendall(bytes([byte]))
        except OSError:
            pass
        return "trickled"

    def _stall(self, conn):
        deadline = time.monotonic() + self.stall_data
        while time.monotonic() < deadline and not self._stop.is_set():
            time.sleep(0.1)
        quiet_until = time.monotonic() + 2
        while time.monotonic() < quiet_until and not self._stop.is_set():
            try:
                if not conn.recv(65536):
                    break
                quiet_until = time.monotonic() + 2
            except socket.timeout:
                continue
        return "stalled"

    def _finish(self, conn, message):
        self.messages.append(message)
        number = message.get("association")
        dropping = self.drop_after_first_answer
        if dropping is not None and number != dropping:
            while not self._dropped.is_set() and not self._stop.is_set():
                self._dropped.wait(0.05)
        command = message["command"]
        response = self.responses.pop(0) if self.responses else 0
        responded_to = command.get((0, 0x0110), b"\0\0")
        if isinstance(response, tuple) and response[0] == "delay":
            time.sleep(response[1])
            response = response[2]
        elif isinstance(response, tuple) and response[0] == "hold":
            while not os.path.exists(response[1]) and not self._stop.is_set():
                time.sleep(0.05)
            response = response[2]

        elif isinstance(response, tuple) and response[0] == "answer_for":
            responded_to = struct.pack("<H", response[1])
            response = response[2]
        if response == "abort":
            conn.sendall(_pdu(0x07, b"\0\0\2\0"))
            message["closed"] = True
            conn.shutdown(socket.SHUT_RDWR)
            return
        if response == "silence":
            return
        if response == "release_rp":
            conn.sendall(_pdu(0x06, b"\0\0\0\0"))
            return
        if response == "empty":
            conn.sendall(_pdu(0x04, b""))
            return
        if response == "garbage":
            pdv = bytes([message["context"], 0x03]) + b"\x01\x02\x03"
            conn.sendall(_pdu(0x04, struct.pack(">I", len(pdv)) + pdv))
            return
        field, = struct.unpack("<H", command.get((0, 0x0100), b"\0\0"))
        elements = {
            0x0002: command.get((0, 0x0002), b"").rstrip(b"\0"),
            0x0100: struct.pack("<H", field | 0x8000),
            0x0120: responded_to,
            0x0800: struct.pack("<H", 0x0101),
        }
        if response != "no_status":
            elements[0x0900] = struct.pack("<H", response)
        if (0, 0x1000) in command:
            elements[0x1000] = command[(0, 0x1000)].rstrip(b"\0")
        cmd = encode_command(elements)
        pdv = bytes([message["context"], 0x03]) + cmd
        conn.sendall(_pdu(0x04, struct.pack(">I", len(pdv)) + pdv))
        if dropping is not None and number == dropping:
            message["closed"] = True
            conn.shutdown(socket.SHUT_RDWR)
            self._dropped.set()


def message_id(message):
    return struct.unpack("<H", message["command"][(0, 0x0110)])[0]


def uid(message, element):
    return message["command"][(0, element)].rstrip(b"\0").decode()
