#!/usr/bin/python3
"""Hostile peers against the transport's echo host: a frame that declares a 2^62-byte payload, a
10 MB handshake line, clients that go on sending after the host closed, clients that never read,
and crowds of connections. Each is cut off early, the close codes reach the peers, and the host's
memory stays bounded and comes back."""
import asyncio
import resource
import socket
import sys
import threading
import time

import websockets

from echo_host import EchoHost, report, run_checks

REQUEST = (
    b"GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
)
# Well below what the attacks would cost a server that buffered them: the bound on unsent data
# (32 MiB here), a message being read, and what the allocator keeps.
MEMORY_GROWTH_LIMIT_KIB = 80 * 1024
WAIT = 10


def read_until(sock, done):
    """Reads until done(received) holds or the peer closes; bounded by the socket's time-out."""
    received = b""
    while not done(received):
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        received += chunk
    return received


def send_flood(sock, header, total):
    """Sends the header, then up to total bytes of filler; returns how much the host took."""
    sent = 0
    try:
        sock.sendall(header)
        chunk = b"\x00" * (1 << 20)
        while sent < total:
            sock.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    return sent


def huge_frame(host):
    with socket.create_connection(("127.0.0.1", host.port), timeout=WAIT) as sock:
        sock.sendall(REQUEST)
        reply = read_until(sock, lambda r: b"\r\n\r\n" in r)
        assert reply.startswith(b"HTTP/1.1 101 "), reply
        # Binary, FIN, masked, 64-bit length 2^62, then a key.
        header = bytes([0x82, 0xFF, 0x40, 0, 0, 0, 0, 0, 0, 0]) + b"\x37\xfa\x21\x3d"
        sock.sendall(header)
        answer = read_until(sock, lambda r: len(r) >= 4)
        assert answer[:4] == bytes([0x88, 0x02, 0x03, 0xF1]), f"expected a close with 1009, got {answer!r}"
        # The host reads and drops what still comes, then ends the connection after its close
        # time-out: the flood is cut off, and nothing of it is kept (the memory check below).
        started = time.monotonic()
        send_flood(sock, b"", 1 << 40)
        assert time.monotonic() - started < WAIT, "the host took the flood beyond its close time-out"


def long_handshake_line(host):
    with socket.create_connection(("127.0.0.1", host.port), timeout=WAIT) as sock:
        line = b"GET /" + b"a" * (10 * 1000 * 1000)
        flood = threading.Thread(target=send_flood, args=(sock, line[: 1 << 20], len(line) - (1 << 20)))
        flood.start()
        reply = read_until(sock, lambda r: b"\r\n\r\n" in r)
        flood.join(WAIT)
        assert reply == b"HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13, 8, 7, 6\r\n\r\n", reply
        assert not flood.is_alive(), "the host went on taking the line"


async def close_code_seen_while_sending(host, misbehave):
    """A python3-websockets client misbehaves and goes on sending; returns the close code it got."""
    async with websockets.connect(f"ws://127.0.0.1:{host.port}/echo", max_size=None, compression=None) as ws:
        try:
            await misbehave(ws)
            for _ in range(200):
                await ws.send(b"x" * 65536)
            await asyncio.wait_for(ws.wait_closed(), WAIT)
        except websockets.exceptions.ConnectionClosed:
            pass
        await asyncio.wait_for(ws.wait_closed(), WAIT)
        return ws.close_code


def close_codes_reach_peers_that_keep_sending(host):
    async def too_big(ws):
        await ws.send(b"b" * (16 * 1024 * 1024 + 1))

    async def continuation_without_start(ws):
        await ws.write_frame(True, 0x0, b"no message to continue")

    for misbehave, code in ((too_big, 1009), (continuation_without_start, 1002)):
        seen = asyncio.run(asyncio.wait_for(close_code_seen_while_sending(host, misbehave), 3 * WAIT))
        assert seen == code, f"{misbehave.__name__}: expected {code}, got {seen}"


def unsent_bound_holds_against_clients_that_never_read(host):
    """Eight clients send 12 MiB each and never read the echoes: past the host's 32 MiB bound the
    stalest are dropped, so the host never holds much more than the bound."""
    clients = []
    for _ in range(8):
        sock = socket.create_connection(("127.0.0.1", host.port), timeout=WAIT)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(REQUEST)
        read_until(sock, lambda r: b"\r\n\r\n" in r)
        clients.append(sock)
    key = b"\x01\x02\x03\x04"
    payload = bytes(1 << 20)
    masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload[:4])) * (len(payload) // 4)
    frame = bytes([0x82, 0xFF]) + (1 << 20).to_bytes(8, "big") + key + masked
    for sock in clients:
        for _ in range(12):
            try:
                sock.sendall(frame)
            except OSError:
                break  # dropped already
    time.sleep(1.0)  # let the host echo what it has read
    dropped = 0
    for sock in clients:
        try:
            sock.sendall(frame)
            sock.sendall(frame)
        except OSError:
            dropped += 1
        sock.close()
    assert dropped > 0, "no client was dropped at the bound"


def open_upgraded(host, count):
    """Count connections whose handshake is done, opened all before any reply is read."""
    clients = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", host.port), timeout=WAIT)
        sock.sendall(REQUEST)
        clients.append(sock)
    for sock in clients:
        read_until(sock, lambda r: b"\r\n\r\n" in r)
    return clients


# A masked "hi" and a masked close frame (status 1000), as a client sends them.
ECHO_FRAME = bytes([0x81, 0x82, 1, 2, 3, 4]) + bytes(a ^ b for a, b in zip(b"hi", (1, 2)))
CLOSE_FRAME = bytes([0x88, 0x82, 1, 2, 3, 4]) + bytes(a ^ b for a, b in zip((0x03, 0xE8), (1, 2)))


def memory_returns_after_rounds_of_connections(host):
    """Rounds of two thousand upgraded connections that then go, some after a message, some with a
    close handshake, some cut: the host's memory comes back to about where it was before, instead
    of staying at each round's peak."""
    before = host.memory_kib("VmRSS")
    settled = []
    for _ in range(3):
        clients = open_upgraded(host, 2000)
        for sock in clients[::2]:
            sock.sendall(ECHO_FRAME)
        for sock in clients[::2]:
            read_until(sock, lambda r: len(r) >= 4)
        for sock in clients[::3]:
            sock.sendall(CLOSE_FRAME)
        for sock in clients:
            sock.close()
        # The host gives memory back a second after a wave of disconnections; a busy machine may
        # take longer to run that second's work.
        deadline = time.monotonic() + 30
        while True:
            now = host.memory_kib("VmRSS")
            if now - before < 4 * 1024 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        settled.append(now)
    assert max(settled) - before < 4 * 1024, f"memory before: {before} KiB, after each round: {settled} KiB"


def idle_connections_cost_little(host):
    """A connection that has done its handshake and waits costs the host a few KiB, not the
    buffers that the handshake used."""
    before = host.memory_kib("VmRSS")
    clients = open_upgraded(host, 1000)
    time.sleep(0.5)
    per_connection = (host.memory_kib("VmRSS") - before) / len(clients)
    for sock in clients:
        sock.close()
    assert per_connection < 12, f"{per_connection:.1f} KiB per idle connection"


def main():
    # Two thousand connections need more descriptors than the usual soft limit; the host inherits it.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    with EchoHost(sys.argv[1], ["0", "32"]) as host:
        baseline = host.memory_kib("VmRSS")
        # The memory checks first, on a fresh host whose heap holds nothing freed yet.
        results = run_checks((idle_connections_cost_little, memory_returns_after_rounds_of_connections, huge_frame,
                              long_handshake_line,
                              close_codes_reach_peers_that_keep_sending,
                              unsent_bound_holds_against_clients_that_never_read), lambda check: check(host))
        growth = host.memory_kib("VmHWM") - baseline
        error = None if growth < MEMORY_GROWTH_LIMIT_KIB else f"peak memory grew by {growth} KiB"
        results.append(("memory_stays_bounded", error))
        print(f"baseline {baseline} KiB, peak growth {growth} KiB")
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
