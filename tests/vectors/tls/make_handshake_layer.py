#!/usr/bin/env python3
"""Writes handshake_layer.vec: plaintext records fed to one handshake layer, and what
the layer must make of them, framed here with struct independently of our message
buffers.

Each block is one run of records into a fresh layer:
  Case        what the run shows
  Side        client or server
  Protocol    tls10, tls12 or tls13 (the version the layer runs)
  Start       the last handshake message type before the run (hex), "-" for none
  Abbreviated 1 when the handshake resumes a session
  PeerCert    1 when the peer already sent a certificate
  Records     the records as they arrive (hex, comma list; whole records with headers)
  Messages    the messages handed on, in order: type (hex) and body length
  Transcript  what entered the transcript (hex)
  Pending     bytes kept for a message not yet complete, after the last record
  Last        the last message type after the run (hex)
  Keys        the key parts made, in order (both, local, remote), "-" for none
  Updates     the traffic secrets moved on, in order (client, server), "-" for none
  Sent        every byte the layer sent (hex)
  Status      the last record's result (ok, incomplete, shutdown)
  Error       the error code name, "-" when every record was taken

Run: /usr/bin/python3 tests/vectors/tls/make_handshake_layer.py
"""

import os
import struct

HELLO_REQUEST, CLIENT_HELLO, SERVER_HELLO, NEW_SESSION_TICKET = 0, 1, 2, 4
ENCRYPTED_EXTENSIONS, CERTIFICATE, SERVER_KEY_EXCHANGE = 8, 11, 12
SERVER_HELLO_DONE, CERTIFICATE_VERIFY, CLIENT_KEY_EXCHANGE, FINISHED, KEY_UPDATE = 14, 15, 16, 20, 24
CHANGE_CIPHER_SPEC = 204  # the layer's own state after an accepted ChangeCipherSpec

VERSIONS = {"tls10": b"\x03\x01", "tls12": b"\x03\x03", "tls13": b"\x03\x03"}


def message(kind, body):
    return struct.pack(">B", kind) + struct.pack(">I", len(body))[1:] + body


def body(n, seed):
    return bytes((seed * 31 + i * 7) & 0xFF for i in range(n))


def record(content, payload, protocol="tls12"):
    return struct.pack(">B", content) + VERSIONS[protocol] + struct.pack(">H", len(payload)) + payload


def handshake(payload, protocol="tls12"):
    return record(22, payload, protocol)


def alert(level, description, protocol="tls12"):
    return record(21, bytes([level, description]), protocol)


def ccs(payload=b"\x01", protocol="tls12"):
    return record(20, payload, protocol)


cases = []


def case(name, records, messages=(), transcript=b"", pending=0, last=None, sent=b"", status="ok",
         error="-", side="client", protocol="tls12", start=None, abbreviated=0, peer_cert=0, keys="-",
         updates="-"):
    cases.append([
        ("Case", name),
        ("Side", side),
        ("Protocol", protocol),
        ("Start", "-" if start is None else "%02x" % start),
        ("Abbreviated", str(abbreviated)),
        ("PeerCert", str(peer_cert)),
        ("Records", ",".join(r.hex() for r in records)),
        ("Messages", ",".join("%02x:%d" % m for m in messages) or "-"),
        ("Transcript", transcript.hex()),
        ("Pending", str(pending)),
        ("Last", "-" if last is None else "%02x" % last),
        ("Keys", keys),
        ("Updates", updates),
        ("Sent", sent.hex()),
        ("Status", status),
        ("Error", error),
    ])


sh, cert, ske, shd = (message(SERVER_HELLO, body(70, 1)), message(CERTIFICATE, body(900, 2)),
                      message(SERVER_KEY_EXCHANGE, body(300, 3)), message(SERVER_HELLO_DONE, b""))
flight = sh + cert + ske + shd
case("four messages in one record", [handshake(flight)],
     [(SERVER_HELLO, 70), (CERTIFICATE, 900), (SERVER_KEY_EXCHANGE, 300), (SERVER_HELLO_DONE, 0)],
     flight, last=SERVER_HELLO_DONE, start=CLIENT_HELLO)

big = message(CERTIFICATE, body(20000, 4))
parts = [big[:7000], big[7000:14000], big[14000:]]
case("a certificate across three records, processed when the third arrives",
     [handshake(parts[0]), handshake(parts[1]), handshake(parts[2])],
     [(CERTIFICATE, 20000)], big, last=CERTIFICATE, start=SERVER_HELLO)
case("two records of a message in three leave their bytes pending",
     [handshake(parts[0]), handshake(parts[1])], pending=14000, last=SERVER_HELLO, start=SERVER_HELLO)

case("a record ending with three bytes of a header keeps them pending",
     [handshake(sh + cert[:3])], [(SERVER_HELLO, 70)], sh, pending=3, last=SERVER_HELLO, start=CLIENT_HELLO)
case("the rest of a pending header and its body complete the message",
     [handshake(sh + cert[:3]), handshake(cert[3:] + ske)],
     [(SERVER_HELLO, 70), (CERTIFICATE, 900), (SERVER_KEY_EXCHANGE, 300)], sh + cert + ske,
     last=SERVER_KEY_EXCHANGE, start=CLIENT_HELLO)

case("a ServerHello after another message in its record is taken",
     [handshake(cert + sh)], [(CERTIFICATE, 900), (SERVER_HELLO, 70)], cert + sh, last=SERVER_HELLO,
     start=CLIENT_HELLO)
case("a ServerHello completed from bytes an earlier record left is taken",
     [handshake(sh[:30]), handshake(sh[30:])], [(SERVER_HELLO, 70)], sh, start=CLIENT_HELLO,
     last=SERVER_HELLO)
fin = message(FINISHED, body(12, 5))
nst = message(NEW_SESSION_TICKET, body(40, 6))
case("a Finished after another message in its record is taken",
     [handshake(nst + fin)], [(NEW_SESSION_TICKET, 40), (FINISHED, 12)], nst + fin, last=FINISHED,
     start=CHANGE_CIPHER_SPEC)
case("a Finished completed from bytes an earlier record left is taken",
     [handshake(fin[:6]), handshake(fin[6:])], [(FINISHED, 12)], fin, start=CHANGE_CIPHER_SPEC,
     last=FINISHED)
ch = message(CLIENT_HELLO, body(200, 7))
case("a ClientHello after another message in its record is taken",
     [handshake(message(CERTIFICATE, b"\x00\x00\x00") + ch)], [(CERTIFICATE, 3), (CLIENT_HELLO, 200)],
     message(CERTIFICATE, b"\x00\x00\x00") + ch, side="server", last=CLIENT_HELLO, start=None)
big_ch = message(CLIENT_HELLO, body(1120, 9))
case("a 1.1 KB ClientHello in two records of 1024 bytes is taken",
     [handshake(big_ch[:1024], "tls10"), handshake(big_ch[1024:], "tls10")], [(CLIENT_HELLO, 1120)], big_ch,
     side="server", protocol="tls10", last=CLIENT_HELLO, start=None)
# The stand-in layer installs new receiving keys after a TLS 1.3 ServerHello, as the
# client does once it has the server's share.
sh13 = message(SERVER_HELLO, body(90, 10))
case("a TLS 1.3 ServerHello in one-byte records is taken and changes the keys after its last byte",
     [handshake(sh13[i:i + 1], "tls13") for i in range(len(sh13))], [(SERVER_HELLO, 90)], sh13,
     protocol="tls13", start=CLIENT_HELLO, last=SERVER_HELLO, keys="remote")
case("a TLS 1.3 ServerHello sharing its record with the next message is refused",
     [handshake(sh13 + message(ENCRYPTED_EXTENSIONS, b"\x00\x00"), "tls13")], [(SERVER_HELLO, 90)], sh13,
     protocol="tls13", start=CLIENT_HELLO, last=SERVER_HELLO, keys="remote", sent=alert(2, 10, "tls13"),
     error="seUnexpectedPacketType")
case("a TLS 1.3 ServerHello whose last record carries bytes of the next message is refused",
     [handshake(sh13[:50], "tls13"), handshake(sh13[50:] + b"\x08\x00", "tls13")], [(SERVER_HELLO, 90)],
     sh13, protocol="tls13", start=CLIENT_HELLO, last=SERVER_HELLO, keys="remote", sent=alert(2, 10, "tls13"),
     error="seUnexpectedPacketType")
case("a ChangeCipherSpec cutting a handshake message is refused",
     [handshake(fin[:6]), ccs()], pending=6, start=SERVER_HELLO_DONE, last=SERVER_HELLO_DONE,
     sent=alert(2, 10), error="seUnexpectedPacketType")
case("application data between the records of a TLS 1.3 message is refused",
     [handshake(message(NEW_SESSION_TICKET, body(40, 6))[:10], "tls13"), record(23, b"data", "tls13")],
     protocol="tls13", start=FINISHED, last=FINISHED, sent=alert(2, 10, "tls13"),
     error="seErrorHandshakeProcedure")

hr = message(HELLO_REQUEST, b"")
case("a HelloRequest is handed on but never enters the transcript",
     [handshake(hr)], [(HELLO_REQUEST, 0)], b"", last=HELLO_REQUEST, start=FINISHED)

case("a header announcing 16 MiB is refused before anything is kept",
     [handshake(b"\x0b\xff\xff\xff" + body(100, 8))], pending=0, start=SERVER_HELLO, last=SERVER_HELLO,
     sent=alert(2, 50), error="seInvalidMessage")
case("a header announcing 256 KiB waits for its body",
     [handshake(b"\x0b\x04\x00\x00" + body(100, 8))], pending=104, start=SERVER_HELLO, last=SERVER_HELLO)
case("a header announcing one byte more than 256 KiB is refused",
     [handshake(b"\x0b\x04\x00\x01" + body(100, 8))], pending=0, start=SERVER_HELLO, last=SERVER_HELLO,
     sent=alert(2, 50), error="seInvalidMessage")
case("a header announcing too much is refused also when it completes from pending bytes",
     [handshake(b"\x0b\x10"), handshake(b"\x00\x00" + body(10, 8))], pending=2, start=SERVER_HELLO,
     last=SERVER_HELLO, sent=alert(2, 50), error="seInvalidMessage")

# ChangeCipherSpec by state
for side, start, abbreviated, peer_cert, ok, name in [
    ("client", SERVER_HELLO_DONE, 0, 0, True, "after ServerHelloDone in a full handshake"),
    ("client", NEW_SESSION_TICKET, 0, 0, True, "after NewSessionTicket"),
    ("client", SERVER_HELLO, 0, 0, False, "after ServerHello in a full handshake"),
    ("client", SERVER_HELLO, 1, 0, True, "after ServerHello when resuming"),
    ("client", SERVER_HELLO_DONE, 1, 0, False, "after ServerHelloDone when resuming"),
    ("server", CLIENT_KEY_EXCHANGE, 0, 0, True, "after ClientKeyExchange without a client certificate"),
    ("server", CLIENT_KEY_EXCHANGE, 0, 1, False, "after ClientKeyExchange with a client certificate"),
    ("server", CERTIFICATE_VERIFY, 0, 1, True, "after CertificateVerify with a client certificate"),
    ("server", CLIENT_HELLO, 1, 0, True, "after ClientHello when resuming"),
    ("server", CLIENT_HELLO, 0, 0, False, "after ClientHello in a full handshake"),
    ("client", CHANGE_CIPHER_SPEC, 0, 0, False, "after an earlier ChangeCipherSpec"),
]:
    if ok:
        case("ChangeCipherSpec at the %s end %s installs the read keys" % (side, name), [ccs()], side=side,
             start=start, abbreviated=abbreviated, peer_cert=peer_cert, last=CHANGE_CIPHER_SPEC,
             keys="both", status="incomplete")
    else:
        case("ChangeCipherSpec at the %s end %s is refused" % (side, name), [ccs()], side=side, start=start,
             abbreviated=abbreviated, peer_cert=peer_cert, last=start, sent=alert(2, 10),
             error="seUnexpectedPacketType")
case("a TLS 1.3 ChangeCipherSpec after the ClientHello is ignored", [ccs(protocol="tls13")], side="server",
     protocol="tls13", start=CLIENT_HELLO, last=CLIENT_HELLO, status="incomplete")
case("a TLS 1.3 ChangeCipherSpec after the ServerHello is ignored", [ccs(protocol="tls13")],
     protocol="tls13", start=SERVER_HELLO, last=SERVER_HELLO, status="incomplete")
case("a TLS 1.3 ChangeCipherSpec after EncryptedExtensions is refused", [ccs(protocol="tls13")],
     protocol="tls13", start=ENCRYPTED_EXTENSIONS, last=ENCRYPTED_EXTENSIONS, sent=alert(2, 10),
     error="seUnexpectedPacketType")
# Anything but the one byte 1 is out of place (RFC 8446 5 says so; TLS 1.2 peers send
# unexpected_message too).
case("a ChangeCipherSpec of two bytes is unexpected", [ccs(b"\x01\x01")], start=SERVER_HELLO_DONE,
     last=SERVER_HELLO_DONE, sent=alert(2, 10), error="seInvalidMessage")
case("a ChangeCipherSpec byte other than 1 is unexpected", [ccs(b"\x02")], start=SERVER_HELLO_DONE,
     last=SERVER_HELLO_DONE, sent=alert(2, 10), error="seInvalidMessage")

# Alerts
case("a warning alert other than close_notify is ignored", [alert(1, 90)], start=FINISHED, last=FINISHED)
case("a fatal alert raises and is not answered", [alert(2, 40)], start=FINISHED, last=FINISHED,
     error="seFailureAlert")
case("close_notify is answered once", [alert(1, 0)], start=FINISHED, last=203, sent=alert(1, 0),
     status="shutdown")
case("an alert level other than fatal counts as a warning", [alert(7, 0)], start=FINISHED, last=203,
     sent=alert(1, 0), status="shutdown")
case("an alert of three bytes is a decode error", [record(21, b"\x01\x00\x00")], start=FINISHED,
     last=FINISHED, sent=alert(2, 50), error="seInvalidMessage")
case("a TLS 1.0 close_notify is answered with a TLS 1.0 record", [alert(1, 0, "tls10")], protocol="tls10",
     start=FINISHED, last=203, sent=alert(1, 0, "tls10"), status="shutdown")

# KeyUpdate (TLS 1.3)
ku_requested = message(KEY_UPDATE, b"\x01")
ku_not = message(KEY_UPDATE, b"\x00")
case("a KeyUpdate asking for one is answered by a KeyUpdate that does not",
     [handshake(ku_requested, "tls13")], [(KEY_UPDATE, 1)], b"", protocol="tls13", start=FINISHED,
     last=KEY_UPDATE, keys="remote,local", updates="server,client", sent=handshake(ku_not, "tls13"))
case("a KeyUpdate not asking for one moves only the read keys on",
     [handshake(ku_not, "tls13")], [(KEY_UPDATE, 1)], b"", protocol="tls13", start=FINISHED,
     last=KEY_UPDATE, keys="remote", updates="server")
case("at the server end the client's secret moves on",
     [handshake(ku_not, "tls13")], [(KEY_UPDATE, 1)], b"", protocol="tls13", side="server", start=FINISHED,
     last=KEY_UPDATE, keys="remote", updates="client")
case("a KeyUpdate request value 2 is an illegal parameter",
     [handshake(message(KEY_UPDATE, b"\x02"), "tls13")], [(KEY_UPDATE, 1)], protocol="tls13", start=FINISHED, last=FINISHED,
     sent=alert(2, 47, "tls13"), error="seInvalidMessage")
case("a KeyUpdate body of two bytes is a decode error",
     [handshake(message(KEY_UPDATE, b"\x00\x00"), "tls13")], [(KEY_UPDATE, 2)], protocol="tls13", start=FINISHED,
     last=FINISHED, sent=alert(2, 50, "tls13"), error="seInvalidMessage")
# A TLS 1.3 NewSessionTicket comes after the handshake: it never enters the transcript.
case("a KeyUpdate after another message in its record is taken",
     [handshake(nst + ku_not, "tls13")], [(NEW_SESSION_TICKET, 40), (KEY_UPDATE, 1)], b"", protocol="tls13",
     start=FINISHED, last=KEY_UPDATE, keys="remote", updates="server")
case("a KeyUpdate completed from bytes an earlier record left is taken",
     [handshake(ku_not[:2], "tls13"), handshake(ku_not[2:], "tls13")], [(KEY_UPDATE, 1)], b"",
     protocol="tls13", start=FINISHED, last=KEY_UPDATE, keys="remote", updates="server")
case("a KeyUpdate followed by more bytes in its record is refused",
     [handshake(ku_not + nst, "tls13")], [(KEY_UPDATE, 1)], b"", protocol="tls13", start=FINISHED,
     last=KEY_UPDATE, keys="remote", updates="server", sent=alert(2, 10, "tls13"), error="seUnexpectedPacketType")

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "handshake_layer.vec")
with open(path, "w") as out:
    out.write("# Generated by make_handshake_layer.py; do not edit.\n")
    out.write("# Plaintext records into one handshake layer and what it makes of them.\n")
    for c in cases:
        out.write("\n")
        for key, value in c:
            out.write("%s = %s\n" % (key, value) if value != "" else "%s =\n" % key)
print("%d cases" % len(cases))
