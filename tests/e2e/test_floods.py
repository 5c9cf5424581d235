"""Clients that flood the real program with small frames as fast as they can: pings (reading the
pongs) and empty continuation frames; and one request of the largest size that costs the server
much per byte. Another connection, and a new one, are served meanwhile, and the program's memory
stays within a bound. The latency goal is a fifth of a second on a quiet machine; the test allows
a multiple of a reference measured in the same run, so that it holds on a busy one, and prints
what it measured."""

import asyncio
import json
import multiprocessing
import os
import resource
import selectors
import socket
import sys
import threading
import time
import unittest

import websockets

from talvon_e2e import WAIT, Client, ServerTestCase, run
from test_large_results import handshake
from test_limits import resident_kib

FLOODERS = 20
FLOOD_SECONDS = 4.0
# A GETCONFIG during the flood may take this multiple of the quiet reference, and at least FLOOR.
SLOWDOWN = 10
FLOOR = 1.0
# What the program may grow by during the flood: each connection reads ahead a bounded amount.
# A server that reads each connection dry at once grew by up to 170 MiB.
GROWTH_MIB = 24
PING = bytes([0x89, 0x80]) + bytes(4)
PONG = bytes([0x8A, 0x00])
OPEN_FRAGMENTED = bytes([0x01, 0x80]) + bytes(4)
EMPTY_CONTINUATION = bytes([0x00, 0x80]) + bytes(4)
# A one-byte text message that is no JSON: refused, and the connection closed after a run of them.
UNREADABLE = bytes([0x81, 0x81]) + bytes(4) + b"x"
# What the log may grow by for each connection of unreadable requests: its few logged refusals,
# the line that counts the rest, its arrival and departure.
LOG_BYTES_PER_CONNECTION = 2048
# The close frame with 1009: a message of more frames than a message may have.
TOO_BIG_CLOSE = bytes([0x88, 0x02, 0x03, 0xF1])
FRAMES_PER_SEND = 10000
# How long a probe waits for its reply; longer counts as this.
PROBE_WAIT = 30.0
# How long the flooders wait for the pongs still on their way once they stop.
ANSWER_WAIT = 30.0


class Flooder:
    """One raw connection that sends one kind of frame as fast as the server takes it and reads
    whatever comes back; it connects again when the server ends the connection."""

    def __init__(self, port, kind, selector):
        self.port = port
        self.frame = {"pings": PING, "continuations": EMPTY_CONTINUATION, "unreadable": UNREADABLE}[kind]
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

    def all_pongs_read(self, give_up):
        """Sends the rest of the batch, so that every ping is whole, then reads until each ping
        has its pong; false when some never came."""
        self.selector.unregister(self.connection)
        self.frames_sent += len(self.outgoing) // len(self.frame)
        try:
            self.connection.settimeout(max(0.01, give_up - time.monotonic()))
            self.connection.sendall(self.outgoing)
            while self.pong_bytes < len(PONG) * self.frames_sent and time.monotonic() < give_up:
                self.connection.settimeout(max(0.01, give_up - time.monotonic()))
                chunk = self.connection.recv(1 << 20)
                if not chunk:
                    break
                self.pong_bytes += len(chunk)
        except OSError:
            return False
        return self.pong_bytes == len(PONG) * self.frames_sent


def flood(port, kind, ready, start, stop, results):
    """A process of FLOODERS connections that floods from start until told to stop, bounded in
    time, then (pings) reads every pong still on its way."""
    selector = selectors.DefaultSelector()
    flooders = [Flooder(port, kind, selector) for _ in range(FLOODERS)]
    ready.set()
    start.wait(WAIT * 3)
    deadline = time.monotonic() + FLOOD_SECONDS + 60
    while not stop.is_set() and time.monotonic() < deadline:
        for key, events in selector.select(0.1):
            flooder = key.data
            if events & selectors.EVENT_READ:
                flooder.on_readable()
            if events & selectors.EVENT_WRITE and flooder.connection is key.fileobj:
                flooder.on_writable()
    give_up = time.monotonic() + ANSWER_WAIT
    answered = sum(flooder.all_pongs_read(give_up) for flooder in flooders) if kind == "pings" else 0
    results.put({"frames sent": sum(f.frames_sent for f in flooders), "answered": answered,
                 "reconnects": sum(f.reconnects for f in flooders),
                 "too big closes": sum(f.too_big_closes for f in flooders)})
    for flooder in flooders:
        flooder.connection.close()


async def config_latency(client):
    """From sending GETCONFIG to its CONFIG; a reply that never comes counts as PROBE_WAIT."""
    started = time.monotonic()
    try:
        await client.send({"Command": "GETCONFIG", "ID": "g"})
        ack = await client.receive(PROBE_WAIT)
        config = await client.receive(max(0.01, PROBE_WAIT - (time.monotonic() - started)))
    except asyncio.TimeoutError:
        return PROBE_WAIT
    assert (ack["Result"], config["Command"]) == ("OK", "CONFIG"), (ack, config)
    return time.monotonic() - started


async def new_connection_latency(server):
    """From connecting to the CONFIG of a first GETCONFIG."""
    started = time.monotonic()
    try:
        connection = await asyncio.wait_for(websockets.connect(server.url, max_size=None, open_timeout=None),
                                            PROBE_WAIT)
    except asyncio.TimeoutError:
        return PROBE_WAIT
    client = Client(connection)
    await config_latency(client)
    took = time.monotonic() - started
    await client.close()
    return min(took, PROBE_WAIT)


async def latencies(server, client, seconds):
    """GETCONFIG on the client's connection, and on a new connection, in rounds for the given
    time; a reply that never came ends the rounds."""
    existing, fresh = [], []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and PROBE_WAIT not in existing + fresh:
        existing.append(await config_latency(client))
        fresh.append(await new_connection_latency(server))
        await asyncio.sleep(0.1)
    return existing, fresh


def milliseconds(latencies):
    ordered = sorted(latencies)
    return "max %.1f ms, median %.1f ms" % (1000 * ordered[-1], 1000 * ordered[len(ordered) // 2])


# A request of almost the size limit whose numbers are the longest in fixed notation.
HUGE_NUMBERS = "[" + ",".join(["1.0e308"] * 131000) + "]"
# What a refused request's reply, its log line or a stored test may grow to, whatever was sent.
ECHO_BYTES = 4096


async def latencies_while(server, client, pending):
    """GETCONFIG on the client's connection in rounds until the pending reply has come."""
    existing = []
    while not pending.done() and PROBE_WAIT not in existing:
        existing.append(await config_latency(client))
    return existing


class CostlyRequestTest(ServerTestCase):
    """One request whose reply, log line or stored test would be many times its size, while
    another client asks for its settings."""

    def served_meanwhile(self, request, expect, then=None):
        """Sends the request, measures the other client's GETCONFIG until the reply has come, and
        returns the reply; then (a coroutine function) goes on with the sender's client."""
        async def scenario():
            probe = await Client.connect(self.server)
            sender = await Client.connect(self.server)
            quiet, _ = await latencies(self.server, probe, 0.5)
            await sender.send(request)
            pending = asyncio.ensure_future(sender.connection.recv())
            loaded = await latencies_while(self.server, probe, pending)
            reply = await asyncio.wait_for(pending, PROBE_WAIT)
            await probe.close()
            followed = then and await then(sender)
            await sender.close()
            return quiet, loaded, reply, followed

        quiet, loaded, reply, followed = run(scenario(), 3 * PROBE_WAIT)
        sys.stderr.write("\n%s: quiet GETCONFIG %s; during it %s; reply %d bytes\n"
                         % (expect, milliseconds(quiet), milliseconds(loaded), len(reply)))
        self.assertLess(max(loaded), max(FLOOR, SLOWDOWN * max(quiet)), "GETCONFIG while the request was handled")
        self.assertLess(len(reply), ECHO_BYTES)
        return json.loads(reply), followed

    def test_a_refused_request_is_echoed_and_logged_clipped_without_holding_others(self):
        request = '{"Command":"X","ID":"b","a":%s}' % HUGE_NUMBERS
        reply, _ = self.served_meanwhile(request, "refused 1 MiB of numbers")
        self.assertEqual((reply["Result"], reply["Reason"]), ("FAIL", "Unknown command"))
        echo = reply["YOUSENT"]
        self.assertEqual((echo["Command"], echo["ID"], echo["Length"]), ("X", "b", len(request)))
        # The numbers as the client wrote them, in their shortest form.
        self.assertTrue(echo["Clipped"].startswith('{"Command":"X","ID":"b","a":[1.0e+308,1.0e+308,'), echo["Clipped"][:80])
        self.assertLessEqual(len(echo["Clipped"].encode()), 1024)
        lines = [line for line in self.server.output().splitlines() if "Sending fail result" in line]
        self.assertEqual(len(lines), 1)
        self.assertLess(len(lines[0]), ECHO_BYTES)
        self.assertTrue(lines[0].endswith("... (%d bytes)" % len(request)), lines[0][-80:])

    def test_a_begin_stores_only_what_its_test_uses_without_holding_others(self):
        request = ('{"Command":"BEGIN","ID":"huge","JumpType":"RAW","MaxSamples":10,"Subject":"x","a":%s}'
                   % HUGE_NUMBERS)

        async def stored(client):
            await client.request({"Command": "END", "ID": "e"})
            return await client.stored_results("huge")

        reply, results = self.served_meanwhile(request, "BEGIN with 1 MiB of numbers", stored)
        self.assertEqual(reply["Result"], "OK", reply)
        info_bytes = os.path.getsize(os.path.join(self.server.data_folder, "huge.info"))
        self.assertLess(info_bytes, ECHO_BYTES)
        self.assertNotIn("a", results)
        self.assertNotIn("Subject", results)
        self.assertEqual((results["MaxSamples"], results["Input"]["MaxSamples"]), (10, 10))

    def test_an_ordinary_refusal_echoes_the_request_with_its_numbers_as_sent(self):
        request = '{"Command":"X","ID":"n","v":[0.1,2.0,-0.0,1.0e308,5e-324,12345678901234567890]}'

        async def scenario():
            client = await Client.connect(self.server)
            await client.send(request)
            reply = await client.connection.recv()
            await client.close()
            return reply
        reply = run(scenario())
        self.assertIn('"YOUSENT":{"Command":"X","ID":"n","v":[0.1,2.0,-0.0,1.0e+308,0,12345678901234567890]}', reply)


# Idle connections that close together; each close once cost a search through all of them.
CLOSERS = 4000
# Closing them may hold another client's GETCONFIG this multiple of the quiet reference, and at
# least CLOSE_FLOOR; 4000 closes held it 0.87 s before each close became O(1), 0.13 s after.
CLOSE_SLOWDOWN = 20
CLOSE_FLOOR = 0.4


def open_idle_connections(port, count):
    """Upgraded raw connections that send nothing more; the handshakes go out together."""
    connections = []
    for _ in range(count):
        connection = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        connection.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                            % port).encode())
        connections.append(connection)
    for connection in connections:
        answer = b""
        while not answer.endswith(b"\r\n\r\n"):
            byte = connection.recv(1)
            if not byte:
                raise ConnectionError("the handshake was not answered")
            answer += byte
        if not answer.startswith(b"HTTP/1.1 101"):
            raise ConnectionError("the handshake was refused: %r" % answer)
    return connections


class ManyClosingConnectionsTest(ServerTestCase):

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < CLOSERS + 200:
            self.skipTest("a descriptor limit of %d is too low for %d connections" % (hard, CLOSERS))
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        super().setUp()

    def test_many_idle_connections_closing_together_do_not_hold_others(self):
        connections = open_idle_connections(self.server.port, CLOSERS)

        async def scenario():
            client = await Client.connect(self.server)
            quiet, _ = await latencies(self.server, client, 0.5)
            closing = asyncio.get_running_loop().run_in_executor(
                None, lambda: [connection.close() for connection in connections])
            loaded = [await config_latency(client)]
            started = time.monotonic()
            # Until every close has been seen to: the next client is then the server's only one.
            while not closing.done() or time.monotonic() - started < 1.0:
                loaded.append(await config_latency(client))
            await client.close()
            return quiet, loaded

        quiet, loaded = run(scenario(), 4 * PROBE_WAIT)
        sys.stderr.write("\n%d closing together: quiet GETCONFIG %s; while closing %s\n"
                         % (CLOSERS, milliseconds(quiet), milliseconds(loaded)))
        self.assertLess(max(loaded), max(CLOSE_FLOOR, CLOSE_SLOWDOWN * max(quiet)))


class SmallFrameFloodTest(ServerTestCase):

    def flood_while_served(self, kind):
        pid = self.server.process.pid
        before = resident_kib(pid)
        peak = [before]
        sampling = threading.Event()

        def sample():
            while not sampling.wait(0.02):
                peak[0] = max(peak[0], resident_kib(pid))

        context = multiprocessing.get_context("fork")
        ready, start, stop, results = context.Event(), context.Event(), context.Event(), context.Queue()
        flooders = context.Process(target=flood, args=(self.server.port, kind, ready, start, stop, results))
        flooders.start()
        sampler = threading.Thread(target=sample)
        sampler.start()

        async def scenario():
            client = await Client.connect(self.server)
            self.assertTrue(await asyncio.get_running_loop().run_in_executor(None, ready.wait, WAIT * 3),
                            "the flooders did not connect")
            quiet = await latencies(self.server, client, 0.5)
            start.set()
            flooded = await latencies(self.server, client, FLOOD_SECONDS)
            await client.close()
            return quiet, flooded

        try:
            (quiet_existing, quiet_fresh), (existing, fresh) = run(scenario(), 4 * PROBE_WAIT + 60)
            stop.set()
            outcome = results.get(timeout=ANSWER_WAIT + WAIT)
        finally:
            sampling.set()
            sampler.join()
            start.set()
            stop.set()
            flooders.join(WAIT)
            if flooders.is_alive():
                flooders.kill()
                flooders.join()
        allowed = max(FLOOR, SLOWDOWN * max(quiet_existing + quiet_fresh))
        growth_mib = (peak[0] - before) / 1024
        sys.stderr.write("\n%s flood: quiet: GETCONFIG %s, new connection %s; flooded: GETCONFIG %s (%d), new "
                         "connection %s; VmRSS %d KiB, peak +%.1f MiB; %s\n"
                         % (kind, milliseconds(quiet_existing), milliseconds(quiet_fresh), milliseconds(existing),
                            len(existing), milliseconds(fresh), before, growth_mib, outcome))
        self.assertLess(max(existing), allowed, "GETCONFIG on a connection made before the flood")
        self.assertLess(max(fresh), allowed, "GETCONFIG on a new connection")
        self.assertGreater(len(existing), 2)
        self.assertLess(growth_mib, GROWTH_MIB)
        return outcome

    def test_pings_are_all_answered_while_others_are_served(self):
        outcome = self.flood_while_served("pings")
        self.assertGreater(outcome["frames sent"], 100000)
        # Clients that read their pongs are never dropped, and no ping goes unanswered.
        self.assertEqual(outcome["reconnects"], 0)
        self.assertEqual(outcome["answered"], FLOODERS)

    def test_unreadable_requests_are_logged_bounded_and_their_connections_closed_while_others_are_served(self):
        log_before = len(self.server.output())
        outcome = self.flood_while_served("unreadable")
        log_growth = len(self.server.output()) - log_before
        sys.stderr.write("log grew by %d bytes\n" % log_growth)
        self.assertGreater(outcome["frames sent"], 100000)
        # Each connection logs only a few (and is closed after a run of them).
        self.assertLess(log_growth, LOG_BYTES_PER_CONNECTION * (FLOODERS + outcome["reconnects"]) + 65536)

    def test_endless_empty_continuations_are_closed_as_too_big_while_others_are_served(self):
        outcome = self.flood_while_served("continuations")
        self.assertGreater(outcome["frames sent"], 100000)
        self.assertGreater(outcome["too big closes"], 0)


if __name__ == "__main__":
    unittest.main()
