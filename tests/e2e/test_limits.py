"""The server's bounds, with the real program: what clients hold of unfinished messages
(TALVON_UNFINISHED_BOUND_MIB), the process's descriptor limit, how refused requests are logged,
when a connection that sends only unreadable requests is closed, and when an idle one is
(TALVON_IDLE_CLOSE_SECONDS)."""

import asyncio
import os
import resource
import socket
import threading
import time
import unittest

import websockets

from talvon_e2e import WAIT, Client, ServerProcess, ServerTestCase, run
from test_large_results import ConfigPinger, handshake, parse_frames, send_text_frame

BOUND_MIB = 16
# What the server may grow by beyond the bound: the connections themselves, the messages being
# read at the moment, the allocator's rounding. Without the bound, 200 clients cost 200 MB.
MARGIN_MIB = 40
HOLDERS = 200
MESSAGE_BYTES = 1000000
HELD_BYTES = 990000
# A close frame with 1008, policy violation.
POLICY_CLOSE = bytes([0x88, 0x02, 0x03, 0xF0])
# The server's figures for refused requests.
LOGGED_REFUSALS = 10
UNREADABLE_LIMIT = 100
IDLE_SECONDS = 1
LIMIT_LINE = "Descriptor limit reached"


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def cpu_seconds(pid):
    """User and system time of the process so far (/proc/<pid>/stat, fields 14 and 15)."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def masked_header(length):
    """A masked text frame of this length with FIN set, and its key (zero: the payload as sent)."""
    return bytes([0x81, 0xFF]) + length.to_bytes(8, "big") + bytes(4)


def hold_most_of_a_message(port):
    """A client that sends most of a 1 MB text message and waits."""
    connection = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    try:
        handshake(connection, port)
        connection.sendall(masked_header(MESSAGE_BYTES) + b"a" * HELD_BYTES)
    except OSError:
        pass
    connection.setblocking(False)
    return connection


def closed_with_policy(connection):
    try:
        return connection.recv(4) == POLICY_CLOSE
    except OSError:
        return False


class UnfinishedMessagesTest(ServerTestCase):

    def setUp(self):
        self.server = ServerProcess(environment={"TALVON_UNFINISHED_BOUND_MIB": str(BOUND_MIB)})

    def test_clients_holding_unfinished_messages_stay_within_the_bound_while_others_are_served(self):
        pid = self.server.process.pid
        before = resident_kib(pid)
        holders = []
        peak = [before]
        flooding = threading.Event()
        flooding.set()

        def flood():
            for _ in range(HOLDERS):
                holders.append(hold_most_of_a_message(self.server.port))
            flooding.clear()

        def sample():
            while flooding.is_set():
                peak[0] = max(peak[0], resident_kib(pid))
                time.sleep(0.02)

        async def scenario():
            pinger = ConfigPinger(self.server)
            pinging = asyncio.create_task(pinger.run())
            loop = asyncio.get_running_loop()
            await asyncio.gather(loop.run_in_executor(None, flood), loop.run_in_executor(None, sample))
            peak[0] = max(peak[0], resident_kib(pid))
            # A request of almost the whole size limit, at the pace of a real client, is served
            # while the others hold all the bound allows.
            client = await Client.connect(self.server)
            reply = await client.request({"Command": "NOPE", "ID": "x", "Pad": "a" * 1000000})
            self.assertEqual((reply["Result"], reply["Reason"]), ("FAIL", "Unknown command"))
            await client.close()
            pinger.stopping.set()
            await asyncio.wait_for(pinging, WAIT)
            return pinger

        pinger = run(scenario(), 120)
        growth_mib = (peak[0] - before) / 1024
        closed = sum(closed_with_policy(holder) for holder in holders)
        for holder in holders:
            holder.close()
        self.assertLess(growth_mib, BOUND_MIB + MARGIN_MIB, "grew by %.1f MiB" % growth_mib)
        # Those that fit in the bound are left alone; the rest, longest first, are closed.
        self.assertGreater(closed, HOLDERS - BOUND_MIB - 8)
        self.assertLess(closed, HOLDERS - BOUND_MIB // 2)
        self.assertGreater(pinger.replies, 0)
        self.assertLess(pinger.longest, pinger.allowed_wait(), "%d replies in %.1f s, the client stood still %.1f s"
                        % (pinger.replies, pinger.span, pinger.own_stall))


class DescriptorLimitTest(ServerTestCase):
    SOFT, HARD = 96, 160

    def setUp(self):
        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.SOFT, self.HARD))

        # The server raises its soft limit to the hard one: both are set low.
        self.server = ServerProcess()
        self.server.end()
        self.server.preexec_fn = low_limit
        self.server.start()

    def test_at_the_limit_the_server_idles_closes_newcomers_logs_once_and_serves_when_clients_leave(self):
        port = self.server.port
        self.assertIn("Descriptor limit: %d" % self.HARD, self.server.output())
        clients, turned_away = [], 0
        for _ in range(self.HARD + 5):
            connection = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            try:
                handshake(connection, port)
                clients.append(connection)
            except (OSError, ConnectionError):
                turned_away += 1
                connection.close()
        self.assertGreater(turned_away, 0)
        self.assertGreater(len(clients), 80)
        pid = self.server.process.pid
        started = cpu_seconds(pid)
        # Newcomers meanwhile are closed at once.
        newcomers = []
        for _ in range(25):
            newcomer = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            newcomers.append(newcomer)
            time.sleep(0.1)
        used = cpu_seconds(pid) - started
        self.assertLess(used, 0.5, "%.2f s of CPU in 2.5 s at the limit" % used)
        for newcomer in newcomers:
            self.assertEqual(newcomer.recv(1), b"", "a newcomer was kept waiting")
            newcomer.close()

        for connection in clients[:80]:
            connection.close()

        async def served():
            deadline = time.monotonic() + WAIT
            while True:
                try:
                    client = await Client.connect(self.server)
                    ack, config = await client.get_config()
                    await client.close()
                    return ack["Result"], config["Command"]
                except (OSError, websockets.exceptions.WebSocketException, asyncio.TimeoutError):
                    if time.monotonic() > deadline:
                        raise
                    await asyncio.sleep(0.1)

        self.assertEqual(run(served()), ("OK", "CONFIG"))
        for connection in clients[80:]:
            connection.close()
        self.assertEqual(self.server.output().count(LIMIT_LINE), 1, self.server.output()[-2000:])


def fail_lines(output):
    return [line for line in output.splitlines() if line.startswith("Sending fail result")]


class RefusalsAndIdleTest(ServerTestCase):

    def setUp(self):
        self.server = ServerProcess(environment={"TALVON_IDLE_CLOSE_SECONDS": str(IDLE_SECONDS)})

    def test_refusals_are_logged_a_few_per_interval_and_the_rest_counted(self):
        refused = 300

        async def scenario():
            client = await Client.connect(self.server)
            for i in range(refused):
                # Refused for the server's state, not as unreadable: the connection stays.
                reply = await client.request({"Command": "GETRESULTS", "ID": "missing-%d" % i})
                self.assertEqual(reply["Reason"], "No test results for given id")
            await client.close()
        run(scenario())

        def counted():
            return "Refused requests not logged: %d" % (refused - LOGGED_REFUSALS) in self.server.output()
        deadline = time.monotonic() + WAIT
        while not counted() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(counted(), self.server.output()[-2000:])
        self.assertEqual(len(fail_lines(self.server.output())), LOGGED_REFUSALS)

    def test_a_connection_of_only_unreadable_requests_is_closed_with_1008(self):
        def sender(good_every):
            connection = socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT)
            handshake(connection, self.server.port)
            for i in range(UNREADABLE_LIMIT + 20):
                good = good_every and i % good_every == 0
                send_text_frame(connection, '{"Command":"GETCONFIG","ID":"g"}' if good else "x")
            return connection

        def close_code(connection):
            """The code of the server's close frame, or None while the connection stays open."""
            connection.settimeout(1.0)
            data = b""
            try:
                while True:
                    chunk = connection.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except socket.timeout:
                pass
            codes = [int.from_bytes(payload[:2], "big") for _, opcode, payload in parse_frames(data) if opcode == 8]
            return codes[0] if codes else None

        only_unreadable, mixed = sender(0), sender(UNREADABLE_LIMIT // 2)
        self.assertEqual(close_code(only_unreadable), 1008)
        # Closed, if at all, only as idle once it is through.
        self.assertIn(close_code(mixed), (None, 1001))
        only_unreadable.close()
        mixed.close()

    def test_idle_connections_are_closed_but_listeners_test_owners_and_talkers_are_not(self):
        async def scenario():
            idle, listener, owner, talker = [await Client.connect(self.server) for _ in range(4)]
            await listener.request({"Command": "STARTSTATUS", "ID": "s", "ResponseRate": 500})
            # Without a subject on the plate the test waits for stillness as long as it runs.
            self.assertEqual((await owner.begin({"Command": "BEGIN", "ID": "owned", "JumpType": "RAW"}))["Result"],
                             "OK")
            started = time.monotonic()
            await asyncio.wait_for(idle.connection.wait_closed(), WAIT)
            self.assertEqual(idle.connection.close_code, 1001)
            # Three idle times more: each of the others would have been closed by now.
            while time.monotonic() - started < 4 * IDLE_SECONDS:
                await talker.get_config()
                await asyncio.sleep(IDLE_SECONDS / 4)
            for client in (listener, owner, talker):
                self.assertTrue(client.connection.open)
            await owner.request({"Command": "ABORT", "ID": "a"})
            for client in (listener, owner, talker):
                await client.close()
        run(scenario())


if __name__ == "__main__":
    unittest.main()
