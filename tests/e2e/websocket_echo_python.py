#!/usr/bin/python3
"""The transport's echo host exercised by a real client: Debian's python3-websockets. With --tls the
host serves wss:// and the client verifies it against the test CA."""
import asyncio
import os
import sys

import websockets

from echo_host import EchoHost, client_tls_context, report, run_checks, utf8_text

SIZES = [0, 125, 126, 1400, 65535, 65536, 16 * 1024 * 1024]
WAIT = 60
# Set by main: the scheme and the client's TLS context.
SCHEME = "ws"
TLS_CONTEXT = None


def connect(port):
    return websockets.connect(
        f"{SCHEME}://localhost:{port}/echo", max_size=None, ping_interval=None, close_timeout=10, ssl=TLS_CONTEXT
    )


async def echo_of_each_size(port):
    async with connect(port) as ws:
        for size in SIZES:
            text = utf8_text(size)
            await ws.send(text)
            answer = await asyncio.wait_for(ws.recv(), WAIT)
            assert isinstance(answer, str), f"text of {size} bytes came back as {type(answer)}"
            assert answer.encode() == text.encode(), f"text of {size} bytes changed"

            data = os.urandom(size)
            await ws.send(data)
            answer = await asyncio.wait_for(ws.recv(), WAIT)
            assert isinstance(answer, bytes), f"binary of {size} bytes came back as {type(answer)}"
            assert answer == data, f"binary of {size} bytes changed"


async def fragmented_messages(port):
    async with connect(port) as ws:
        await ws.send(["Hel", "lo, ", "w\u00f6rld"])
        assert await asyncio.wait_for(ws.recv(), WAIT) == "Hello, w\u00f6rld"
        parts = [os.urandom(70000), b"", os.urandom(3)]
        await ws.send(parts)
        assert await asyncio.wait_for(ws.recv(), WAIT) == b"".join(parts)


async def ping_pong(port):
    async with connect(port) as ws:
        waiter = await ws.ping(b"are you there")
        await asyncio.wait_for(waiter, WAIT)
        await ws.send("still open")
        assert await asyncio.wait_for(ws.recv(), WAIT) == "still open"


async def client_close(port):
    ws = await connect(port)
    await ws.close(code=1000, reason="bye")
    await asyncio.wait_for(ws.wait_closed(), WAIT)
    # The server answers with a close frame without a status code.
    assert ws.close_code == 1005, ws.close_code


async def server_close(port):
    ws = await connect(port)
    await ws.send("please-close")
    try:
        await asyncio.wait_for(ws.recv(), WAIT)
        raise AssertionError("the server sent a message instead of closing")
    except websockets.ConnectionClosed:
        pass
    await asyncio.wait_for(ws.wait_closed(), WAIT)
    assert ws.close_code == 1005, ws.close_code


def main():
    global SCHEME, TLS_CONTEXT
    tls = "--tls" in sys.argv
    checks = (echo_of_each_size, fragmented_messages, ping_pong, client_close, server_close)
    # All checks share one event loop, so what one check leaves running can still finish.
    with EchoHost(sys.argv[1], tls=tls) as host, asyncio.Runner() as runner:
        if tls:
            SCHEME, TLS_CONTEXT = "wss", client_tls_context(host.tls_folder)
        results = run_checks(checks, lambda check: runner.run(asyncio.wait_for(check(host.port), 150)))
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
