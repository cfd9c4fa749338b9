// The npm hub client's protocol module as a peer of ours; it runs without a server.
//
//   node signalr_peer.js parse RECORDS OUT   records we wrote (hub records, then a line of
//                                            handshake records after a NUL) -> JSON of the
//                                            peer's view: each record's JSON, the messages
//                                            its JsonHubProtocol accepts, its handshake parse
//   node signalr_peer.js write CASES OUT     cases (JSON: messages and a handshake request)
//                                            -> records written by the peer for ours to read
//   node signalr_peer.js verdicts RECORDS OUT  record texts (NUL between them, no separator)
//                                            -> JSON list: each record "accepted" by the
//                                            peer's JsonHubProtocol, or "refused: why"
"use strict";

const fs = require("fs");
const path = require("path");

const dist = path.join(__dirname, "..", "servers", "node_modules", "@microsoft", "signalr", "dist", "cjs");
const { JsonHubProtocol } = require(path.join(dist, "JsonHubProtocol.js"));
const { HandshakeProtocol } = require(path.join(dist, "HandshakeProtocol.js"));
const { TextMessageFormat } = require(path.join(dist, "TextMessageFormat.js"));
const { NullLogger } = require(path.join(dist, "Loggers.js"));

const [mode, input, output] = process.argv.slice(2);
const protocol = new JsonHubProtocol();
const handshake = new HandshakeProtocol();

if (mode === "parse") {
    const text = fs.readFileSync(input).toString("utf8");
    const [hub, shake] = text.split("\0");
    const records = TextMessageFormat.parse(hub).map((r) => JSON.parse(r));
    const messages = protocol.parseMessages(hub, NullLogger.instance);
    const [requestText, responseText] = TextMessageFormat.parse(shake);
    const [remaining, response] = handshake.parseHandshakeResponse(responseText + TextMessageFormat.RecordSeparator);
    fs.writeFileSync(output, JSON.stringify({
        records, messages, request: JSON.parse(requestText), response, remaining,
    }));
} else if (mode === "write") {
    const cases = JSON.parse(fs.readFileSync(input).toString("utf8"));
    const hub = cases.messages.map((m) => protocol.writeMessage(m)).join("");
    const request = handshake.writeHandshakeRequest(cases.request);
    fs.writeFileSync(output, Buffer.from(hub + "\0" + request, "utf8"));
} else if (mode === "verdicts") {
    const records = fs.readFileSync(input).toString("utf8").split("\0");
    const verdicts = records.map((record) => {
        try {
            protocol.parseMessages(record + TextMessageFormat.RecordSeparator, NullLogger.instance);
            return "accepted";
        } catch (e) {
            return "refused: " + e.message;
        }
    });
    fs.writeFileSync(output, JSON.stringify(verdicts));
} else {
    process.stderr.write("usage: signalr_peer.js parse|write|verdicts IN OUT\n");
    process.exit(2);
}
