"""The server's bounds across all clients, with the real program: what clients hold of unfinished
messages (TALVON_UNFINISHED_BOUND_MIB), and the process's descriptor limit."""

import asyncio
import os
import resource
import socket
import threading
import time
import unittest

import websockets

from talvon_e2e import WAIT, Client, ServerProcess, run
from test_large_results import ConfigPinger, handshake

BOUND_MIB = 16
# What the server may grow by beyond the bound: the connections themselves, the messages being
# read at the moment, the allocator's rounding. Without the bound, 200 clients cost 200 MB.
MARGIN_MIB = 40
HOLDERS = 200
MESSAGE_BYTES = 1000000
HELD_BYTES = 990000
# A close frame with 1008, policy violation.
POLICY_CLOSE = bytes([0x88, 0x02, 0x03, 0xF0])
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


class UnfinishedMessagesTest(unittest.TestCase):

    def setUp(self):
        self.server = ServerProcess(environment={"TALVON_UNFINISHED_BOUND_MIB": str(BOUND_MIB)})

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0)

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


class DescriptorLimitTest(unittest.TestCase):
    SOFT, HARD = 96, 160

    def setUp(self):
        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.SOFT, self.HARD))

        # The server raises its soft limit to the hard one: both are set low.
        self.server = ServerProcess()
        self.server.end()
        self.server.preexec_fn = low_limit
        self.server.start()

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0)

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


if __name__ == "__main__":
    unittest.main()
