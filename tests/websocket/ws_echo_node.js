// Echo server of npm ws on 127.0.0.1 for the WebSocket client tests: prints its port,
// then one line per ended connection ("CLOSE <code the client sent> <reason>") and per
// error the library saw in the client's frames ("ERROR <message>"). It prefers the
// sub-protocol "superchat". The text "close-me" makes it close with 4000 "bye",
// "ping-me" makes it ping with "abcd"; everything else comes back as it came. With
// --tls CERT KEY it speaks TLS ("wss:").
const fs = require('fs');
const https = require('https');
const path = require('path');
const { WebSocketServer } = require(path.join(__dirname, '..', 'servers', 'node_modules', 'ws'));

const options = {
    maxPayload: 256 * 1024 * 1024,
    handleProtocols: (protocols) => (protocols.has('superchat') ? 'superchat' : false),
};
let wss;
if (process.argv[2] === '--tls') {
    const server = https.createServer({ cert: fs.readFileSync(process.argv[3]), key: fs.readFileSync(process.argv[4]) });
    // A handshake the client refuses shows here, not as an error of the library.
    server.on('tlsClientError', (e) => console.log('TLSFAIL ' + e.message));
    wss = new WebSocketServer({ server, ...options });
    server.listen(0, '127.0.0.1', () => console.log(server.address().port));
} else {
    wss = new WebSocketServer({ host: '127.0.0.1', port: 0, ...options });
    wss.on('listening', () => console.log(wss.address().port));
}
wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => {
        if (!isBinary && data.toString() === 'close-me') ws.close(4000, 'bye');
        else if (!isBinary && data.toString() === 'ping-me') ws.ping(Buffer.from('abcd'));
        else ws.send(data, { binary: isBinary });
    });
    ws.on('error', (e) => console.log('ERROR ' + e.message));
    ws.on('close', (code, reason) => console.log('CLOSE ' + code + ' ' + reason.toString()));
});
