#!/usr/bin/python3
"""The transport's client (ws_client_probe) against real servers of Debian's python3-websockets:
plain ws://, the URL in upper case, wss:// with a client certificate that the server requires and
verifies against the test CA, and a server that refuses the handshake with 400."""
import asyncio
import http
import os
import ssl
import sys
import tempfile

import websockets

from echo_host import make_certificates

WAIT = 120


async def echo(ws, _path=None):
    try:
        async for message in ws:
            if message == "please-close":
                await ws.close()
                return
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass  # the client's close frame carries no status code (1005)


def refuse(_path, _headers):
    return http.HTTPStatus.BAD_REQUEST, [], b""


def server_tls_context(folder):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(
        os.path.join(folder, "server-crt.pem"), os.path.join(folder, "server-key.pem"), password="lumdrafin-plorak-tuzag"
    )
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(os.path.join(folder, "ca.pem"))
    return context


async def probe(binary, folder, url, port, *extra):
    process = await asyncio.create_subprocess_exec(binary, url, str(port), *extra, cwd=folder)
    try:
        return await asyncio.wait_for(process.wait(), WAIT)
    except asyncio.TimeoutError:
        process.kill()
        await process.wait()
        print(f"FAIL {url}: the probe did not end within {WAIT} s")
        return 1


async def main(binary):
    with tempfile.TemporaryDirectory(prefix="talvon-e2e-") as folder:
        make_certificates(folder)
        common = dict(max_size=None, ping_interval=None, compression=None)
        plain = await websockets.serve(echo, "127.0.0.1", 0, **common)
        secure = await websockets.serve(echo, "127.0.0.1", 0, ssl=server_tls_context(folder), **common)
        refusing = await websockets.serve(echo, "127.0.0.1", 0, process_request=refuse, **common)
        port = lambda server: server.sockets[0].getsockname()[1]
        runs = [
            ("ws://127.0.0.1", port(plain)),
            ("WS://LOCALHOST", port(plain)),
            ("wss://localhost", port(secure)),
            ("ws://localhost", port(refusing), "--refused"),
        ]
        failed = 0
        for run in runs:
            failed += 1 if await probe(binary, folder, *run) != 0 else 0
        for server in (plain, secure, refusing):
            server.close()
            await server.wait_closed()
    print(f"{len(runs) - failed} runs passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(os.path.abspath(sys.argv[1]))))
