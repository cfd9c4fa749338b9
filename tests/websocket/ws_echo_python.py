#!/usr/bin/env python3
"""Echo server of python3-websockets on 127.0.0.1 for the WebSocket client tests:
prints its port, then "CLOSE <code the client sent> <reason>" per ended connection.
It offers the sub-protocol "superchat". The text "close-me" makes it close with 4000
"bye", "ping-me" makes it ping with "abcd"; everything else comes back as it came.
With --tls CERT KEY it speaks TLS ("wss:")."""

import asyncio
import ssl
import sys

import websockets


async def handler(ws, path=None):
    try:
        async for message in ws:
            if message == "close-me":
                await ws.close(4000, "bye")
                break
            if message == "ping-me":
                await ws.ping(b"abcd")
                continue
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    await ws.wait_closed()
    print("CLOSE %s %s" % (ws.close_code, ws.close_reason), flush=True)


async def main():
    context = None
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=["superchat"], max_size=None,
                                ping_interval=None, ssl=context) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
