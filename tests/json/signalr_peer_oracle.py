#!/usr/bin/env python3
"""The hub protocol against the npm hub client's protocol module, both ways.

Ours to the peer: message descriptions go to the JSON test program, which writes our
records (and a handshake request and response); tests/json/signalr_peer.js reads them
with the peer's record splitter, JSON.parse, JsonHubProtocol.parseMessages and
HandshakeProtocol.parseHandshakeResponse, and each record must read as the message it
describes (the types the peer's client side takes must also pass its checks).

The peer to ours: the same messages, plus the Ack and Sequence records of the peer's
later protocol version, are written by the peer's writeMessage and writeHandshakeRequest;
the test program reads them cut into segments at seeded points, and every field must
come back (the unknown records skipped).

Verdicts: records that are JSON, or nearly (trailing and missing commas, unquoted
names, "+1", NaN, single quotes, bad escapes, raw control characters, a byte order
mark, comments), each read alone by both; ours must accept exactly the records the
peer accepts.

    signalr_peer_oracle.py PATH_OF_tests_json     (CTest passes the path)
"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "signalr_peer.js")

# Quotes, backslashes, a slash, control bytes (the record separator among them),
# non-ASCII text beyond the BMP, and text that would add a member if left unescaped.
TEXTS = ['plain', 'q"uote', 'back\\slash', 'sl/ash', 'ctl\x00\x01\x1e\x1f\n\t\r\b\f', 'caf\u00e9 \u20ac \U0001F600',
         '","x":1', '\u2028\u2029', '']

NODE = object()  # marks a chain of nodes in a value list


def hexs(text):
    return text.encode("utf-8").hex() or "-"


def value_code(value):
    if isinstance(value, bool):
        return "b:" + ("1" if value else "0")
    if isinstance(value, int):
        return "i:%d" % value
    if isinstance(value, float):
        return "d:" + repr(value)
    if isinstance(value, str):
        return "s:" + hexs(value)
    if value is None:
        return "n:"
    return "o:" + ",".join(str(level) for level in value[1])


def plain(value):
    """The JSON value a described value is written as."""
    if isinstance(value, tuple):
        node = None
        for level in reversed(value[1]):
            node = {"Level": level, "Next": node}
        return node
    return value


def cases():
    """(description for our writer, the JSON object it stands for)."""
    out = []
    headers = [(TEXTS[1], TEXTS[4]), (TEXTS[6], TEXTS[5]), ("k", "")]
    args = [1, -2147483648, 2.5, -0.0, 1e300, True, False, None] + TEXTS + [(NODE, [1, 2, 3])]
    for i, text in enumerate(TEXTS):
        target = text or "t"
        out.append(({"kind": "inv", "id": text, "target": target, "args": [text, i], "streams": [text, "s"]},
                    dict({"type": 1, "target": target, "arguments": [text, i], "streamIds": [text, "s"]},
                         **({"invocationId": text} if text else {}))))
    out.append(({"kind": "inv", "id": "", "target": "Send", "args": args, "headers": headers},
                {"type": 1, "target": "Send", "arguments": [plain(a) for a in args],
                 "headers": dict(headers)}))
    out.append(({"kind": "inv", "id": "9", "target": "Arr", "args": [1, "x", (NODE, [4])], "asarray": True},
                {"type": 1, "invocationId": "9", "target": "Arr", "arguments": [[1, "x", {"Level": 4, "Next": None}]]}))
    out.append(({"kind": "stream", "id": TEXTS[1], "target": "s" + TEXTS[6], "args": args[:5],
                 "streams": TEXTS[:3], "headers": headers[:1]},
                {"type": 4, "invocationId": TEXTS[1], "target": "s" + TEXTS[6], "arguments": args[:5],
                 "streamIds": TEXTS[:3], "headers": dict(headers[:1])}))
    for value in [TEXTS[4], 7, None, (NODE, [5, 6])]:
        out.append(({"kind": "item", "id": TEXTS[5], "item": value, "headers": headers[2:]},
                    {"type": 2, "invocationId": TEXTS[5], "item": plain(value), "headers": dict(headers[2:])}))
    for value in [TEXTS[3], 3.25, (NODE, [1])]:
        out.append(({"kind": "completion", "id": "c" + TEXTS[2], "result": value, "hasresult": True},
                    {"type": 3, "invocationId": "c" + TEXTS[2], "result": plain(value)}))
    out.append(({"kind": "completion", "id": "c", "error": TEXTS[4]},
                {"type": 3, "invocationId": "c", "error": TEXTS[4]}))
    out.append(({"kind": "completion", "id": "c"}, {"type": 3, "invocationId": "c"}))
    out.append(({"kind": "cancel", "id": TEXTS[1], "headers": headers},
                {"type": 5, "invocationId": TEXTS[1], "headers": dict(headers)}))
    out.append(({"kind": "ping"}, {"type": 6}))
    out.append(({"kind": "close", "error": TEXTS[5]}, {"type": 7, "error": TEXTS[5]}))
    out.append(({"kind": "close"}, {"type": 7}))
    return out


def describe(d):
    fields = ["kind=" + d["kind"], "id=" + hexs(d.get("id", "")), "target=" + hexs(d.get("target", "")),
              "error=" + hexs(d.get("error", ""))]
    if "args" in d:
        fields.append("args=" + ";".join(value_code(a) for a in d["args"]))
    if d.get("streams"):
        fields.append("streams=" + ",".join(hexs(s) for s in d["streams"]))
    if d.get("headers"):
        fields.append("headers=" + ",".join(hexs(k) + ":" + hexs(v) for k, v in d["headers"]))
    if d.get("asarray"):
        fields.append("asarray=1")
    if "item" in d:
        fields.append("item=" + value_code(d["item"]))
    if d.get("hasresult"):
        fields.append("result=" + value_code(d["result"]) + "\thasresult=1")
    return "\t".join(fields)


def run(cmd, env=None):
    done = subprocess.run(cmd, env=env, capture_output=True, timeout=300)
    if done.returncode != 0:
        sys.exit("%s failed (%d):\n%s\n%s" % (cmd[0], done.returncode, done.stdout.decode(errors="replace"),
                                               done.stderr.decode(errors="replace")))


def check(label, got, want, failures):
    if got != want:
        failures.append("%s:\n  got  %r\n  want %r" % (label, got, want))


def ours_to_peer(program, tmp, failures):
    case_list = cases()
    cases_path = os.path.join(tmp, "cases.txt")
    records_path = os.path.join(tmp, "records.bin")
    peer_path = os.path.join(tmp, "peer.json")
    with open(cases_path, "w") as f:
        for d, _ in case_list:
            f.write(describe(d) + "\n")
        f.write("handshake\t%s\t1\t%s\t0\n" % (hexs("json"), hexs(TEXTS[4] + TEXTS[1])))
    env = dict(os.environ, TESSALY_HUB_CASES_IN=cases_path, TESSALY_HUB_RECORDS_OUT=records_path)
    run([program, "--gtest_filter=HxSignalROracle.WriteHalf"], env)
    run(["node", PEER, "parse", records_path, peer_path])
    with open(peer_path, encoding="utf-8") as f:
        peer = json.load(f)
    check("record count", len(peer["records"]), len(case_list), failures)
    for (d, want), got in zip(case_list, peer["records"]):
        check("peer reads our %s" % describe(d)[:60], got, want, failures)
    client_side = [want for _, want in case_list if want["type"] in (1, 2, 3, 6, 7)]
    check("peer's JsonHubProtocol accepts", peer["messages"], client_side, failures)
    check("handshake request", peer["request"], {"protocol": "json", "version": 1}, failures)
    check("handshake response", peer["response"], {"error": TEXTS[4] + TEXTS[1], "minorVersion": 0}, failures)
    return len(case_list)


def matches(got_hex, value):
    got = bytes.fromhex(got_hex).decode("utf-8") if got_hex != "-" else ""
    if value is None:
        return got == ""
    if isinstance(value, str):
        return got == value
    return json.loads(got) == value


def peer_to_ours(program, tmp, failures):
    messages = [want for _, want in cases()]
    # The later version's records, which ours must skip.
    messages.insert(3, {"type": 8, "sequenceId": 1})
    messages.append({"type": 9, "sequenceId": 2})
    messages.append({"type": 6})
    peer_cases = os.path.join(tmp, "peer_cases.json")
    peer_records = os.path.join(tmp, "peer_records.bin")
    binder_path = os.path.join(tmp, "binder.txt")
    parsed_path = os.path.join(tmp, "parsed.txt")
    with open(peer_cases, "w", encoding="utf-8") as f:
        json.dump({"messages": messages, "request": {"protocol": "j\"son", "version": 1}}, f)
    with open(binder_path, "w") as f:
        for m in messages:
            if "target" in m:
                as_array = m["target"] == "Arr"
                f.write("%s\t%d\t%d\n" % (hexs(m["target"]), len(m["arguments"]), int(as_array)))
    run(["node", PEER, "write", peer_cases, peer_records])
    env = dict(os.environ, TESSALY_HUB_PEER_RECORDS_IN=peer_records, TESSALY_HUB_BINDER_IN=binder_path,
               TESSALY_HUB_PARSED_OUT=parsed_path)
    run([program, "--gtest_filter=HxSignalROracle.ReadHalf"], env)
    with open(parsed_path, encoding="utf-8") as f:
        text = f.read()
    cuttings = text.split("--\n")
    expected = [m for m in messages if m["type"] <= 7]
    classes = {1: "THxInvocationMessage", 2: "THxStreamItemMessage", 3: "THxCompletionMessage",
               4: "THxStreamInvocationMessage", 5: "THxCancelInvocationMessage", 6: "THxPingMessage",
               7: "THxCloseMessage"}
    check("cuttings read alike", cuttings[0] == cuttings[1] == cuttings[2], True, failures)
    lines = cuttings[0].splitlines()
    check("message count", len(lines), len(expected), failures)
    for m, line in zip(expected, lines):
        f = line.split("\t")
        label = "ours reads the peer's %s" % json.dumps(m)[:70]
        check(label + " class", f[0], classes[m["type"]], failures)
        if f[0] != classes[m["type"]]:
            continue
        rest = f[1:]
        if m["type"] in (1, 2, 3, 4, 5):
            check(label + " id", rest[0], hexs(m.get("invocationId", "")), failures)
            want_headers = ",".join(hexs(k) + ":" + hexs(v) for k, v in m.get("headers", {}).items())
            check(label + " headers", rest[1], want_headers, failures)
            rest = rest[2:]
        if m["type"] in (1, 4):
            check(label + " target", rest[0], hexs(m["target"]), failures)
            args = m["arguments"][0] if m["target"] == "Arr" else m["arguments"]
            got = rest[1].split(",") if rest[1] else []
            check(label + " argument count", len(got), len(args), failures)
            for g, a in zip(got, args):
                if not matches(g, a):
                    failures.append("%s argument %r read as %r" % (label, a, g))
            check(label + " stream ids", rest[2], ",".join(hexs(s) for s in m.get("streamIds", [])), failures)
        elif m["type"] == 2:
            if not matches(rest[0], m["item"]):
                failures.append("%s item read as %r" % (label, rest[0]))
        elif m["type"] == 3:
            check(label + " error", rest[0], hexs(m.get("error", "")), failures)
            if "result" in m:
                if not matches(rest[1], m["result"]):
                    failures.append("%s result read as %r" % (label, rest[1]))
            else:
                check(label + " no result", rest[1], "", failures)
        elif m["type"] == 7:
            check(label + " error", rest[0], hexs(m.get("error", "")), failures)
    check("handshake request", cuttings[3].strip(), "handshake\t%s\t1" % hexs("j\"son"), failures)
    return len(messages)


INV = '{"type":1,"target":"t","arguments":%s}'
ITEM = '{"type":2,"invocationId":"1","item":%s}'

# Records that differ from a well-formed one in their JSON only (every other rule of
# both readers is met), each read alone by both sides. The peer parses a record with
# JSON.parse, so every form wider than JSON must be refused by ours as well.
VERDICT_JSON = [
    '{"type":6}', ' { "type" : 6 } ', '{"type":7,"error":"x"}', '{"type":6,"type":6}',
    '{"t\\u0079pe":6}', '{"type":7,"error":"\\ud800"}', INV % '[1,"a",-0.5E-3,1e5,true,false,null]',
    INV % '[123456789012345678901234567890]', INV % '[{"a":[1,{"b":[]}],"":{}}]', INV % '[]',
    ITEM % '{"a":[1,{"b":2}]}', ITEM % '"\\"\\\\\\/\\b\\f\\n\\r\\t"',
    '{"type":6,"x":{"$oid":1},"y":[[[[]]]]}', '{"type":1,"target":"t","arguments":[],"streamIds":["a",1]}',
    '{"type":1,"target":"t","arguments":[],"headers":{"a":"b","c":"d"}}',
    '{"type":6,"x":' + '[' * 1000 + ']' * 1000 + '}',
]
VERDICT_WIDER = [
    # commas
    '{"type":6,}', '{,"type":6}', '{"type":6,,"x":1}', '{"type":6 "x":1}', INV % '[1,]', INV % '[,1]',
    INV % '[1,,2]', INV % '[1 "a"]', ITEM % '{"a":1,}', ITEM % '{"a":1 "b":2}', '{"type":6,"x":[1 2]}',
    '{"type":6,"x":{"a":1,}}', '{"type":1,"target":"t","arguments":[],"streamIds":["a",]}',
    '{"type":1,"target":"t","arguments":[],"streamIds":["a" "b"]}',
    '{"type":1,"target":"t","arguments":[],"headers":{"a":"b",}}',
    '{"type":1,"target":"t","arguments":[],"headers":{"a":"b" "c":"d"}}',
    # names
    '{type:6}', '{"type":6,x:1}', "{'type':6}", '{"type":6,1:2}', '{"type":6,true:2}', '{"type":6,null:2}',
    ITEM % '{a:1}', ITEM % '{1:1}', '{"type":1,"target":"t","arguments":[],"headers":{a:"b"}}',
    '{"type":6,"x":{"a":{b:1}}}',
    # numbers and words
    '{"type":+6}', INV % '[+1]', INV % '[NaN]', INV % '[Infinity]', INV % '[-Infinity]', INV % '[01]',
    INV % '[1.]', INV % '[.5]', INV % '[0x10]', INV % '[True]', INV % '[NULL]', INV % '[word]',
    '{"type":6,"x":+1}', '{"type":6,"x":NaN}', '{"type":6,"x":1e}', ITEM % '-', '{"type":6,"x":}',
    # strings
    INV % "['a']", INV % '["\\q"]', INV % '["\\u12"]', '{"type":7,"error":"a\tb"}',
    '{"type":7,"error":"a\x01b"}', '{"type":6,"x":"\\x41"}', '{"type":1,"target":"t\\q","arguments":[]}',
    # other text
    '\ufeff{"type":6}', '{"type":6/*c*/}', '{"type":6}//c', '{"type":6}x', '{"type":6}}',
]
VERDICT_RECORDS = VERDICT_JSON + VERDICT_WIDER


def verdicts(program, tmp, failures):
    records_path = os.path.join(tmp, "verdict_records.bin")
    peer_path = os.path.join(tmp, "peer_verdicts.json")
    ours_path = os.path.join(tmp, "our_verdicts.txt")
    with open(records_path, "wb") as f:
        f.write(b"\0".join(r.encode("utf-8") for r in VERDICT_RECORDS))
    run(["node", PEER, "verdicts", records_path, peer_path])
    env = dict(os.environ, TESSALY_HUB_VERDICTS_IN=records_path, TESSALY_HUB_VERDICTS_OUT=ours_path)
    run([program, "--gtest_filter=HxSignalROracle.Verdicts"], env)
    with open(peer_path, encoding="utf-8") as f:
        peer = json.load(f)
    with open(ours_path, encoding="utf-8", errors="replace") as f:
        ours = f.read().splitlines()
    check("verdict count", (len(peer), len(ours)), (len(VERDICT_RECORDS), len(VERDICT_RECORDS)), failures)
    refused = 0
    for i, (record, theirs, mine) in enumerate(zip(VERDICT_RECORDS, peer, ours)):
        refused += theirs != "accepted"
        # The lists keep their meaning: the peer takes the JSON and none of the rest.
        if (theirs == "accepted") != (i < len(VERDICT_JSON)):
            failures.append("record %r: the peer's verdict is %s" % (record[:80], theirs))
        if (theirs == "accepted") != (mine == "accepted"):
            failures.append("record %r: peer %s, ours %s" % (record[:80], theirs, mine))
    return len(VERDICT_RECORDS), refused


def main():
    program = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        written = ours_to_peer(program, tmp, failures)
        read = peer_to_ours(program, tmp, failures)
        judged, refused = verdicts(program, tmp, failures)
    if failures:
        print("\n".join(failures[:40]))
        print("%d difference(s)" % len(failures))
        return 1
    print("peer read our %d records; we read the peer's %d records in 3 cuttings; "
          "%d records judged alike (%d refused by both)" % (written, read, judged, refused))
    return 0


if __name__ == "__main__":
    sys.exit(main())
