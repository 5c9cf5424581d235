"""Clients that flood the real program with small frames as fast as they can: pings (reading the
pongs) and empty continuation frames. Another connection, and a new one, are served meanwhile, and
the program's memory stays within a bound. The latency goal is a fifth of a second on a quiet
machine; the test allows a multiple of a reference measured in the same run, so that it holds on
a busy one, and prints what it measured."""

import asyncio
import multiprocessing
import selectors
import socket
import sys
import time
import unittest

from talvon_e2e import WAIT, Client, ServerTestCase, run
from test_large_results import handshake
from test_limits import resident_kib

FLOODERS = 20
FLOOD_SECONDS = 4.0
# A GETCONFIG during the flood may take this multiple of the quiet reference, and at least FLOOR.
SLOWDOWN = 10
FLOOR = 1.0
# What the program may grow by during the flood: each connection reads ahead a bounded amount.
# Without the turns, 20 ping flooders grew it by up to 170 MiB.
GROWTH_MIB = 48
PING = bytes([0x89, 0x80]) + bytes(4)
PONG = bytes([0x8A, 0x00])
OPEN_FRAGMENTED = bytes([0x01, 0x80]) + bytes(4)
EMPTY_CONTINUATION = bytes([0x00, 0x80]) + bytes(4)
# The close frame with 1009: a message of more frames than a message may have.
TOO_BIG_CLOSE = bytes([0x88, 0x02, 0x03, 0xF1])
FRAMES_PER_SEND = 10000


class Flooder:
    """One raw connection that sends one kind of frame as fast as the server takes it and reads
    whatever comes back; it connects again when the server ends the connection."""

    def __init__(self, port, kind, selector):
        self.port = port
        self.frame = PING if kind == "pings" else EMPTY_CONTINUATION
        self.opener = OPEN_FRAGMENTED if kind == "continuations" else b""
        self.selector = selector
        self.frames_sent = 0
        self.pong_bytes = 0
        self.reconnects = 0
        self.too_big_closes = 0
        self.connect()

    def connect(self):
        self.connection = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        handshake(self.connection, self.port)
        self.connection.setblocking(False)
        self.first_bytes = b""
        self.outgoing = memoryview(self.opener + self.frame * FRAMES_PER_SEND)
        self.selector.register(self.connection, selectors.EVENT_READ | selectors.EVENT_WRITE, self)

    def reconnect(self):
        self.reconnects += 1
        self.too_big_closes += self.first_bytes.startswith(TOO_BIG_CLOSE)
        self.selector.unregister(self.connection)
        self.connection.close()
        self.connect()

    def on_writable(self):
        try:
            sent = self.connection.send(self.outgoing)
        except BlockingIOError:
            return
        except OSError:
            self.reconnect()
            return
        self.outgoing = self.outgoing[sent:]
        if not self.outgoing:
            self.frames_sent += FRAMES_PER_SEND
            self.outgoing = memoryview(self.frame * FRAMES_PER_SEND)

    def on_readable(self):
        try:
            chunk = self.connection.recv(1 << 20)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.reconnect()
            return
        self.pong_bytes += len(chunk)
        if len(self.first_bytes) < len(TOO_BIG_CLOSE):
            self.first_bytes += chunk[:len(TOO_BIG_CLOSE)]

    def all_pongs_read(self):
        """Sends the rest of the batch, so that every ping is whole, then reads until each ping
        has its pong; false when some never came."""
        self.selector.unregister(self.connection)
        self.connection.setblocking(True)
        self.connection.settimeout(WAIT)
        self.frames_sent += len(self.outgoing) // len(self.frame)
        self.connection.sendall(self.outgoing)
        give_up = time.monotonic() + 30
        while self.pong_bytes < len(PONG) * self.frames_sent and time.monotonic() < give_up:
            chunk = self.connection.recv(1 << 20)
            if not chunk:
                break
            self.pong_bytes += len(chunk)
        return self.pong_bytes == len(PONG) * self.frames_sent


def flood(port, kind, ready, stop, results):
    """A process of FLOODERS connections that floods until told to stop, bounded in time, then
    (pings) reads every pong still on its way."""
    selector = selectors.DefaultSelector()
    flooders = [Flooder(port, kind, selector) for _ in range(FLOODERS)]
    ready.set()
    deadline = time.monotonic() + FLOOD_SECONDS + 60
    while not stop.is_set() and time.monotonic() < deadline:
        for key, events in selector.select(0.1):
            flooder = key.data
            if events & selectors.EVENT_READ:
                flooder.on_readable()
            if events & selectors.EVENT_WRITE and flooder.connection is key.fileobj:
                flooder.on_writable()
    answered = sum(flooder.all_pongs_read() for flooder in flooders) if kind == "pings" else 0
    results.put({"frames sent": sum(f.frames_sent for f in flooders), "answered": answered,
                 "reconnects": sum(f.reconnects for f in flooders),
                 "too big closes": sum(f.too_big_closes for f in flooders)})
    for flooder in flooders:
        flooder.connection.close()


async def config_latency(client):
    started = time.monotonic()
    ack, config = await client.get_config()
    assert (ack["Result"], config["Command"]) == ("OK", "CONFIG"), (ack, config)
    return time.monotonic() - started


async def new_connection_latency(server):
    """From connecting to the CONFIG of a first GETCONFIG."""
    started = time.monotonic()
    client = await Client.connect(server)
    await config_latency(client)
    took = time.monotonic() - started
    await client.close()
    return took


async def latencies(server, rounds):
    """GETCONFIG on a connection made before, and on a new connection, each round."""
    client = await Client.connect(server)
    existing, fresh = [], []
    for _ in range(rounds):
        existing.append(await config_latency(client))
        fresh.append(await new_connection_latency(server))
    await client.close()
    return existing, fresh


class SmallFrameFloodTest(ServerTestCase):

    def flood_while_served(self, kind):
        pid = self.server.process.pid
        quiet_existing, quiet_fresh = run(latencies(self.server, 5))
        reference = max(quiet_existing + quiet_fresh)
        allowed = max(FLOOR, SLOWDOWN * reference)
        before = resident_kib(pid)

        context = multiprocessing.get_context("fork")
        ready, stop, results = context.Event(), context.Event(), context.Queue()
        flooders = context.Process(target=flood, args=(self.server.port, kind, ready, stop, results))
        flooders.start()
        try:
            self.assertTrue(ready.wait(WAIT * 3), "the flooders did not connect")
            peak = [before]

            async def served():
                client = await Client.connect(self.server)
                existing, fresh = [], []
                deadline = time.monotonic() + FLOOD_SECONDS
                while time.monotonic() < deadline:
                    existing.append(await config_latency(client))
                    fresh.append(await new_connection_latency(self.server))
                    peak[0] = max(peak[0], resident_kib(pid))
                    await asyncio.sleep(0.1)
                await client.close()
                return existing, fresh

            existing, fresh = run(served(), 120)
            peak[0] = max(peak[0], resident_kib(pid))
            stop.set()
            outcome = results.get(timeout=90)
        finally:
            stop.set()
            flooders.join(WAIT)
            if flooders.is_alive():
                flooders.kill()
                flooders.join()
        growth_mib = (peak[0] - before) / 1024
        sys.stderr.write("\n%s flood: quiet GETCONFIG %.1f ms, new connection %.1f ms; during the flood: "
                         "GETCONFIG max %.1f ms (median %.1f, %d), new connection max %.1f ms (median %.1f); "
                         "VmRSS %d -> peak %d KiB (+%.1f MiB); %s\n"
                         % (kind, 1000 * max(quiet_existing), 1000 * max(quiet_fresh), 1000 * max(existing),
                            1000 * sorted(existing)[len(existing) // 2], len(existing), 1000 * max(fresh),
                            1000 * sorted(fresh)[len(fresh) // 2], before, peak[0], growth_mib,
                            outcome))
        self.assertGreater(len(existing), 2)
        self.assertLess(max(existing), allowed, "GETCONFIG on a connection made before the flood")
        self.assertLess(max(fresh), allowed, "GETCONFIG on a new connection")
        self.assertLess(growth_mib, GROWTH_MIB)
        return outcome

    def test_pings_are_all_answered_while_others_are_served(self):
        outcome = self.flood_while_served("pings")
        self.assertGreater(outcome["frames sent"], 100000)
        # Clients that read their pongs are never dropped, and no ping goes unanswered.
        self.assertEqual(outcome["reconnects"], 0)
        self.assertEqual(outcome["answered"], FLOODERS)

    def test_endless_empty_continuations_are_closed_as_too_big_while_others_are_served(self):
        outcome = self.flood_while_served("continuations")
        self.assertGreater(outcome["frames sent"], 100000)
        self.assertGreater(outcome["too big closes"], 0)


if __name__ == "__main__":
    unittest.main()
