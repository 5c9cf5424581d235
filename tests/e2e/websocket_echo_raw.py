#!/usr/bin/python3
"""The echo host's server side byte by byte, as a raw client sees it: the opening handshake's reply,
the refusal, frames and close codes. With --tls the same over wss://, through an ssl socket that
verifies the host against the test CA."""
import socket
import ssl
import sys

from echo_host import EchoHost, client_tls_context, report, run_checks

WAIT = 10
# RFC 6455 1.3: the sample key and its accept value.
REQUEST = (
    b"GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
)
UPGRADE = (
    b"HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"
)
REFUSAL = b"HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13, 8, 7, 6\r\n\r\n"
KEY = b"\x37\xfa\x21\x3d"


def masked(first_byte, payload):
    assert len(payload) <= 125
    return bytes([first_byte, 0x80 | len(payload)]) + KEY + bytes(b ^ KEY[i % 4] for i, b in enumerate(payload))


class RawClient:
    def __init__(self, host):
        sock = socket.create_connection(("127.0.0.1", host.port), timeout=WAIT)
        if host.tls:
            sock = client_tls_context(host.tls_folder).wrap_socket(sock, server_hostname="localhost")
        self.sock = sock
        self.buffer = b""

    def receive(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buffer += chunk
        taken, self.buffer = self.buffer[:count], self.buffer[count:]
        return taken

    def receive_until_closed(self):
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                taken, self.buffer = self.buffer, b""
                return taken
            self.buffer += chunk

    def upgraded(self):
        self.sock.sendall(REQUEST)
        reply = self.receive(len(UPGRADE))
        assert reply == UPGRADE, reply
        return self


def rfc_sample_is_upgraded_and_echoed(host):
    client = RawClient(host).upgraded()
    client.sock.sendall(masked(0x81, b"Hello"))
    assert client.receive(7) == b"\x81\x05Hello"
    # Fragments with a ping between them: the pong first, then the whole message.
    client.sock.sendall(masked(0x01, b"Hel") + masked(0x89, b"ping") + masked(0x80, b"lo"))
    assert client.receive(6) == b"\x8a\x04ping"
    assert client.receive(7) == b"\x81\x05Hello"
    client.sock.sendall(masked(0x88, b"\x03\xe8"))
    assert client.receive_until_closed() == b"\x88\x00"


def bad_handshake_is_refused(host):
    client = RawClient(host)
    client.sock.sendall(REQUEST.replace(b"Upgrade: websocket", b"Upgrade: h2c"))
    assert client.receive_until_closed() == REFUSAL


def invalid_frames_close_with_1002(host):
    for frame in (masked(0xC1, b"rsv1"), masked(0x83, b"reserved opcode"), masked(0x09, b"ping without fin")):
        client = RawClient(host).upgraded()
        client.sock.sendall(frame)
        assert client.receive_until_closed() == b"\x88\x02\x03\xea", frame


def main():
    tls = "--tls" in sys.argv
    checks = (rfc_sample_is_upgraded_and_echoed, bad_handshake_is_refused, invalid_frames_close_with_1002)
    with EchoHost(sys.argv[1], tls=tls) as host:
        results = run_checks(checks, lambda check: check(host))
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
