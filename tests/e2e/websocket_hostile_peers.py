#!/usr/bin/python3
"""Hostile peers against the transport's echo host: a frame that declares a 2^62-byte payload and
a 10 MB handshake line. Each is cut off early, and the host's memory stays bounded."""
import socket
import sys
import threading

from echo_host import EchoHost, report, run_checks

REQUEST = (
    b"GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
)
# Well below what either attack would cost a server that buffered it.
MEMORY_GROWTH_LIMIT_KIB = 24 * 1024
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
        sent = send_flood(sock, b"", 64 << 20)
        assert sent < 64 << 20, "the host went on taking the payload"


def long_handshake_line(host):
    with socket.create_connection(("127.0.0.1", host.port), timeout=WAIT) as sock:
        line = b"GET /" + b"a" * (10 * 1000 * 1000)
        flood = threading.Thread(target=send_flood, args=(sock, line[: 1 << 20], len(line) - (1 << 20)))
        flood.start()
        reply = read_until(sock, lambda r: b"\r\n\r\n" in r)
        flood.join(WAIT)
        assert reply == b"HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13, 8, 7, 6\r\n\r\n", reply
        assert not flood.is_alive(), "the host went on taking the line"


def main():
    with EchoHost(sys.argv[1]) as host:
        baseline = host.memory_kib("VmRSS")
        results = run_checks((huge_frame, long_handshake_line), lambda check: check(host))
        growth = host.memory_kib("VmHWM") - baseline
        error = None if growth < MEMORY_GROWTH_LIMIT_KIB else f"peak memory grew by {growth} KiB"
        results.append(("memory_stays_bounded", error))
        print(f"baseline {baseline} KiB, peak growth {growth} KiB")
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
