#!/usr/bin/env python3
"""A WebSocket server written with the standard library only, playing the answers and
frames a strict client must judge: each connection's request path names a case
(/case/<name>). It prints its port, then one JSON line per finished connection:

  {"case": name, "head": request head, "close": code | "empty" | null,
   "reason": text, "pings": n, "pongs": n, "pong": hex of the last pong payload,
   "frames": [[opcode, hex payload], ...] of the data frames the client sent}

A handshake case answers the upgrade in its own way and then waits for the client's
frames; a frame case answers correctly and then sends its frames. Every connection
ends by the client's close frame, the client closing, or a 10-second bound.

"reset" sends one text message and then resets the TCP connection. "drop" closes the
connection right behind its answer, "with_answer_drop" behind a text message sent in the
same write, "interim_drop" and "interim_with_answer_drop" likewise behind a 100 and a 103
first, "late_drop" 0.3 s after the answer, "flood_drop" behind 3000 numbered 16-byte text messages
("%016d"), all in writes right behind the answer. "redirect_hold" redirects to /case/open and "close_hold" sends a close frame (1000) in the
answer's write, each then holding the connection HOLD seconds without reading it or ending it;
"message_hold" does so behind a text message "hi". Any case asked with ?hold=1 does so
right behind its answer. "answer_hold" answers the client's close frame (1000) and then
holds the connection so; "message_stream" sends a text message "tick" every 0.2 s for
HOLD seconds, reading nothing.
"flaky_502" and "flaky_503" (Retry-After: 1)
refuse the first n asks of the same ?id=X&n=n and then open as "open" does;
"circular_a" and "circular_b" redirect to each other, "to_ftp" to an ftp: URL. "fault_with_answer" sends a masked frame in the answer's write, a text
message a moment later, and answers the client's close with 1000.

Three cases stop reading: "ping_flood_stall" sends pings until the client's pongs fill
the connection (its send is stuck for STALL seconds, or the client has given up),
"ping_flood_stall_early" does so
from the write that carries the answer, and "noread" only answers. Each then prints
{"stalled": name} and holds the connection unread for HOLD seconds.

With --tls CERT KEY it speaks TLS ("wss:").
"""

import base64
import hashlib
import json
import socket
import ssl
import struct
import sys
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
BOUND = 10.0
STALL = 1.0
HOLD = 60.0


def accept_of(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def frame(opcode, payload=b"", fin=True, rsv=0, mask=False, length=None):
    b0 = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload) if length is None else length
    if n < 126:
        head = bytes([b0, (0x80 if mask else 0) | n])
    elif n < 65536:
        head = bytes([b0, (0x80 if mask else 0) | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, (0x80 if mask else 0) | 127]) + struct.pack(">Q", n)
    if mask:
        key = b"\x01\x02\x03\x04"
        return head + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))
    return head + payload


def close(code=None, reason=b""):
    return frame(8, b"" if code is None else struct.pack(">H", code) + reason)


# Frames a case sends after a correct answer (all unmasked unless the case says not).
FRAMES = {
    "open": [],
    "silent": [],
    "masked": [frame(1, b"hi", mask=True)],
    "opcode3": [frame(3, b"x")],
    "opcodeB": [frame(0xB, b"x")],
    "rsv1": [frame(1, b"hi", rsv=4)],
    "ping_nofin": [frame(9, b"p", fin=False)],
    "ping_126": [frame(9, b"p" * 126)],
    "cont_first": [frame(0, b"x")],
    "text_in_text": [frame(1, b"a", fin=False), frame(2, b"b")],
    "len_top_bit": [bytes([0x82, 127]) + b"\x80" + b"\x00" * 7],
    "too_big": [frame(2, b"", length=2 * 1024 * 1024)[:10]],
    "too_big_fragments": [frame(2, b"a" * 700000, fin=False), frame(0, b"b" * 700000)],
    "bad_utf8": [frame(1, b"\xff")],
    "utf8_cut_end": [frame(1, b"ab\xc3")],
    "utf8_straddle": [frame(1, b"caf\xc3", fin=False), frame(0, b"\xa9"), close(1000)],
    "close_bad_reason": [close(1000, b"\xff")],
    "close_one_byte": [frame(8, b"\x03")],
    "close_1005": [close(1005)],
    "close_999": [close(999)],
    "close_1004": [close(1004)],
    "close_empty": [close()],
    # Sent a moment after the answer, so that the client reads it apart from the answer.
    "close_late": [close()],
    "close_4000": [close(4000)],
    "close_bye": [close(1000, b"bye")],
    # Forty messages behind the close frame, in the same write.
    "close_then_data": [close(1000, b"bye") + b"".join(frame(2, b"%d" % i) for i in range(40))],
    "fragments_10_20_5": [frame(1, b"a" * 10, fin=False), frame(0, b"b" * 20, fin=False), frame(0, b"c" * 5)],
    "two_messages": [frame(2, b"11111"), frame(2, b"22222")],
    "ping4": [frame(9, b"\x01\x02\x03\x04")],
    "drop": [],
    # Control frames between the fragments of one message, empty fragments among them.
    "ping_between_fragments": [frame(1, b"ab", fin=False), frame(9, b"p1"), frame(0, b"", fin=False),
                               frame(9, b""), frame(10, b"unasked"), frame(0, b"cd"), close(1000)],
    "empty_fragments_text": [frame(1, b"", fin=False), frame(0, b"", fin=False), frame(0, b""), close(1000)],
    "close_inside_fragments": [frame(2, b"abc", fin=False), close(1000, b"mid")],
    # Text that breaks only where two fragments meet.
    "utf8_split_bad": [frame(1, b"a\xe2", fin=False), frame(0, b"\x28\xa1")],
    "utf8_split_overlong": [frame(1, b"\xe0", fin=False), frame(0, b"\x80\x80")],
    "utf8_split_surrogate": [frame(1, b"\xed", fin=False), frame(0, b"\xa0\x80")],
    "utf8_split_cut": [frame(1, b"ok\xf0\x9f", fin=False), frame(0, b"\x98")],
    "close_fragmented": [frame(8, struct.pack(">H", 1000), fin=False)],
    "pong_126": [frame(10, b"x" * 126)],
    "close_126": [close(1000, b"r" * 124)],
    "binary_cont_text": [frame(2, b"a", fin=False), frame(1, b"b")],
    "reset": [],
    "with_answer": [],
}


FLAKY = {}
FLAKY_LOCK = threading.Lock()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return data.decode("latin-1"), b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def header(head, name):
    for line in head.split("\r\n")[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == name.lower():
            return v.strip()
    return None


class Reader:
    def __init__(self, conn, rest):
        self.conn = conn
        self.buf = rest

    def need(self, n, deadline):
        while len(self.buf) < n:
            self.conn.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = self.conn.recv(1 << 20)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def frame(self, deadline):
        self.need(2, deadline)
        b0, b1 = self.buf[0], self.buf[1]
        n = b1 & 0x7F
        pos = 2
        if n == 126:
            self.need(4, deadline)
            n = struct.unpack(">H", self.buf[2:4])[0]
            pos = 4
        elif n == 127:
            self.need(10, deadline)
            n = struct.unpack(">Q", self.buf[2:10])[0]
            pos = 10
        key = b""
        if b1 & 0x80:
            self.need(pos + 4, deadline)
            key = self.buf[pos:pos + 4]
            pos += 4
        self.need(pos + n, deadline)
        payload = self.buf[pos:pos + n]
        self.buf = self.buf[pos + n:]
        if key:
            payload = bytes(c ^ key[i % 4] for i, c in enumerate(payload))
        return b0, bool(b1 & 0x80), payload


def answer(case, key, head):
    accept = accept_of(key or "")
    lines = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Accept: " + accept]
    if case == "status_200":
        lines = ["HTTP/1.1 200 OK", "Content-Length: 0"]
    elif case == "no_upgrade":
        del lines[1]
    elif case == "bad_upgrade":
        lines[1] = "Upgrade: h2c"
    elif case == "no_connection":
        del lines[2]
    elif case == "connection_keepalive":
        lines[2] = "Connection: keep-alive"
    elif case == "connection_list":
        lines[2] = "Connection: keep-alive, upgrade"
    elif case == "no_accept":
        del lines[3]
    elif case == "wrong_accept":
        lines[3] = "Sec-WebSocket-Accept: " + accept_of("dGhlIHNhbXBsZSBub25jZQ==")
    elif case == "accept_other_case":
        lines[3] = "Sec-WebSocket-Accept: " + accept.swapcase()
    elif case == "extension_not_offered":
        lines.append("Sec-WebSocket-Extensions: permessage-deflate")
    elif case == "protocol_not_offered":
        lines.append("Sec-WebSocket-Protocol: other")
    elif case == "protocol_superchat":
        lines.append("Sec-WebSocket-Protocol: superchat")
    elif case == "basic_auth":
        if header(head, "Authorization") != "Basic " + base64.b64encode(b"user:secret").decode():
            lines = ["HTTP/1.1 401 Unauthorized", 'WWW-Authenticate: Basic realm="ws"', "Content-Length: 0"]
    elif case in ("redirect", "redirect_hold"):
        lines = ["HTTP/1.1 302 Found", "Location: /case/open", "Content-Length: 0"]
    elif case == "slow_redirect":
        # Each answer half a second late, each to the next of an endless chain.
        time.sleep(0.5)
        first = head.split("\r\n", 1)[0]
        n = int(first.split("?n=", 1)[1].split(" ", 1)[0]) if "?n=" in first else 0
        lines = ["HTTP/1.1 302 Found", "Location: /case/slow_redirect?n=%d" % (n + 1), "Content-Length: 0"]
    elif case == "status_502":
        lines = ["HTTP/1.1 502 Bad Gateway", "Content-Length: 0"]
    elif case == "refused":
        lines = ["HTTP/1.1 403 Refused", "Content-Length: 0"]
    elif case == "no_reason":
        # No blank after the code.
        lines[0] = "HTTP/1.1 101"
    elif case == "redirect_relative":
        # A relative reference: /case/open beside this path.
        lines = ["HTTP/1.1 302 Found", "Location: open", "Content-Length: 0"]
    elif case == "circular_a":
        lines = ["HTTP/1.1 302 Found", "Location: /case/circular_b", "Content-Length: 0"]
    elif case == "circular_b":
        lines = ["HTTP/1.1 302 Found", "Location: /case/circular_a", "Content-Length: 0"]
    elif case == "to_ftp":
        lines = ["HTTP/1.1 302 Found", "Location: ftp://127.0.0.1/x", "Content-Length: 0"]
    elif case in ("flaky_502", "flaky_503"):
        # The first N asks of the same ?id=X&n=N fail (503 with Retry-After: 1), then open.
        first = head.split("\r\n", 1)[0]
        query = first.split(" ")[1].split("?", 1)[1] if "?" in first.split(" ")[1] else ""
        params = dict(kv.split("=", 1) for kv in query.split("&") if "=" in kv)
        with FLAKY_LOCK:
            seen = FLAKY.get(params.get("id"), 0)
            FLAKY[params.get("id")] = seen + 1
        if seen < int(params.get("n", "0")):
            lines = (["HTTP/1.1 502 Bad Gateway", "Content-Length: 0"] if case == "flaky_502" else
                     ["HTTP/1.1 503 Service Unavailable", "Retry-After: 1", "Content-Length: 0"])
    if case.startswith("interim"):
        # Interim replies before the switch: read past, never taken for the answer.
        lines.insert(0, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def flood_and_hold(conn, case, reply, log_lock):
    # A small receive buffer: the client's pongs fill the connection sooner.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    first = reply
    if case == "ping_flood_stall":
        conn.sendall(reply)
        first = b""
    if case != "noread":
        # Pings of the largest payload: each pong echoes it, so fewer fill the socket.
        pings = frame(9, b"p" * 125) * 1024
        conn.settimeout(STALL)
        data = first + pings
        try:
            for _ in range(100000):
                conn.sendall(data)
                data = pings
        except OSError:
            # Stuck for STALL seconds, or the client gave up first (its own write
            # time-out may end the link before this one runs out).
            pass
    else:
        conn.sendall(reply)
    with log_lock:
        sys.stdout.write(json.dumps({"stalled": case}) + "\n")
        sys.stdout.flush()
    time.sleep(HOLD)


def serve(conn, log_lock, context=None):
    record = {"case": None, "head": "", "close": None, "reason": "", "pings": 0, "pongs": 0, "pong": "",
              "frames": []}
    deadline = time.monotonic() + BOUND
    try:
        conn.settimeout(BOUND)
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        head, rest = read_head(conn)
        record["head"] = head
        first = head.split("\r\n", 1)[0]
        path = first.split(" ")[1] if first.count(" ") >= 2 else ""
        case = path.split("/case/", 1)[1].split("?")[0] if "/case/" in path else "open"
        record["case"] = case
        if not head:
            return
        reply = answer(case, header(head, "Sec-WebSocket-Key"), head)
        # The final status decides: interim replies may come before the 101.
        final = reply.split(b"\r\n\r\n")
        final = next((part for part in final if not part.startswith((b"HTTP/1.1 100", b"HTTP/1.1 103"))), b"")
        if not final.startswith(b"HTTP/1.1 101"):
            conn.sendall(reply)
            if case == "redirect_hold":
                time.sleep(HOLD)
            return
        if "hold=1" in path:
            conn.sendall(reply)
            time.sleep(HOLD)
            return
        frames = FRAMES.get(case, [])
        if case in ("ping_flood_stall", "ping_flood_stall_early", "noread"):
            flood_and_hold(conn, case, reply, log_lock)
            return
        if case == "with_answer":
            # The first frame in the same write as the answer.
            conn.sendall(reply + frame(1, b"early") + close(1000))
        elif case in ("close_hold", "message_hold"):
            conn.sendall(reply + (close(1000) if case == "close_hold" else frame(1, b"hi")))
            time.sleep(HOLD)
            return
        elif case == "message_stream":
            conn.sendall(reply)
            end = time.monotonic() + HOLD
            while time.monotonic() < end:
                time.sleep(0.2)
                conn.sendall(frame(1, b"tick"))
            return
        elif case in ("with_answer_drop", "interim_with_answer_drop"):
            conn.sendall(reply + frame(1, b"early"))
            return
        elif case == "fault_with_answer":
            # A frame that breaks the protocol in the answer's write (over TLS one record),
            # then a message the client must no longer take.
            conn.sendall(reply + frame(1, b"hi", mask=True))
            time.sleep(0.05)
            conn.sendall(frame(1, b"after"))
        elif case == "dribble":
            for b in reply + frame(1, b"hello") + close(1000):
                conn.sendall(bytes([b]))
                time.sleep(0.001)
        else:
            conn.sendall(reply)
        if case in ("drop", "interim_drop"):
            return
        if case == "flood_drop":
            # Over TLS the end comes without close_notify: closing the socket sends none.
            conn.sendall(b"".join(frame(1, b"%016d" % i) for i in range(3000)))
            return
        if case == "late_drop":
            # The end a moment after the answer: the client waits in a read by then.
            time.sleep(0.3)
            return
        if case == "reset":
            # A message, then a TCP reset (no close frame, no TLS close_notify).
            time.sleep(0.2)
            conn.sendall(frame(1, b"before"))
            time.sleep(0.3)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            record["ended"] = "reset"
            return
        if case == "empty_fragments":
            # Sent from a thread of its own: the client closes while the flood is still
            # going, and its close frame is read below.
            flood = frame(1, b"a", fin=False) + frame(0, fin=False) * 1000000

            def send_flood():
                try:
                    conn.sendall(flood)
                except OSError:
                    pass

            threading.Thread(target=send_flood, daemon=True).start()
        if case == "many_fragments":
            conn.sendall(frame(2, b"x", fin=False) + frame(0, b"y", fin=False) * 49998 + frame(0, b"z") +
                         close(1000))
        if case == "ping_flood":
            deadline = time.monotonic() + 6 * BOUND
            conn.sendall(frame(9, b"") * 10000 + close(1000))
        if case == "close_late":
            time.sleep(0.01)
        for f in frames:
            conn.sendall(f)
        reader = Reader(conn, rest)
        while time.monotonic() < deadline:
            b0, masked, payload = reader.frame(deadline)
            op = b0 & 0x0F
            if op == 8:
                if len(payload) >= 2:
                    record["close"] = struct.unpack(">H", payload[:2])[0]
                    record["reason"] = payload[2:].decode("utf-8", "replace")
                else:
                    record["close"] = "empty"
                if case == "answer_hold":
                    conn.sendall(close(1000))
                    time.sleep(HOLD)
                    break
                if case in ("open", "silent", "silent_count", "fragments_10_20_5", "two_messages", "ping4",
                            "with_answer", "fault_with_answer", "flaky_502", "flaky_503", "interim"):
                    conn.sendall(close(1000) if case not in ("silent", "silent_count") else b"")
                break
            if op == 9:
                record["pings"] += 1
                if case == "silent_count":
                    # No pong: a text message tells the client how many pings came.
                    conn.sendall(frame(1, str(record["pings"]).encode("ascii")))
                elif case != "silent":
                    conn.sendall(frame(10, payload))
            elif op == 10:
                record["pongs"] += 1
                record["pong"] = payload.hex()
                if case == "ping4":
                    conn.sendall(close(1000))
            else:
                record["frames"].append([op, payload.hex()])
                if case in ("open", "flaky_502", "flaky_503", "interim"):
                    conn.sendall(frame(op, payload, fin=bool(b0 & 0x80)))
    except (EOFError, OSError) as e:
        record["ended"] = type(e).__name__
    finally:
        try:
            conn.close()
        except OSError:
            pass
        with log_lock:
            sys.stdout.write(json.dumps(record) + "\n")
            sys.stdout.flush()


def main():
    context = None
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    log_lock = threading.Lock()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, log_lock, context), daemon=True).start()


if __name__ == "__main__":
    main()
