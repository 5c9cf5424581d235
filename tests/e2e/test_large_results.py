"""A stored test of 3,000,000 samples fetched with its force data from the real server: a RESULTS
message of about 435 MB. Real clients (python3-websockets, the npm package ws) check every value
against the data file while another client is served; the server's memory stays bounded, also
when a client never reads its message, which is then dropped."""

import asyncio
import base64
import json
import math
import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest
from array import array
from functools import reduce
from operator import add

import websockets

from talvon_e2e import WAIT, Client, ServerProcess, run, strict_json

SAMPLES = 3000000
CHANNELS = ["FX", "FY", "FZ", "MX", "MY", "MZ"]
TEST_ID = "big"
PEAK_MEMORY_KIB = 200 * 1024
# Another client's longest wait for a reply: at most this, or, where the machine is so busy that
# the whole run takes long, this share of the time the client was served in; a server that held
# the others while it worked would keep them waiting about the whole time. What the client's own
# process stood still meanwhile (its loop busy with the large message, or the machine's other
# work) is measured in the same run and allowed on top.
SLOWEST_REPLY = 2.0
SLOWEST_SHARE = 0.25
OWN_TICK = 0.01
STALL_TIMEOUT = 30.0
NODE = os.environ.get("TALVON_NODE", "node")
NODE_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "large_results_ws.mjs")

# A '.' that is not followed by exactly 20 digits and the end of the number.
NOT_TWENTY_DECIMALS = re.compile(r"\.(?!\d{20}[,\]])")


def tiled_wave(period, wave):
    """One period of a wave as float32, repeated to the test's length (building it whole would be slow)."""
    table = array("f", (wave(2 * math.pi * i / period) for i in range(period)))
    column = table * (SAMPLES // period + 1)
    del column[SAMPLES:]
    return column


def make_columns():
    """Forces of a few magnitudes, from a +-800 N sine on FZ to moments of a thousandth; the periods
    differ from each other and from any power of two, and MZ is a ramp, so a value out of place
    shows."""
    return [
        tiled_wave(1009, lambda a: 12.5 * math.sin(a)),
        tiled_wave(997, lambda a: -3.25 + 0.75 * math.cos(a)),
        tiled_wave(1999, lambda a: 800 * math.sin(a)),
        tiled_wave(1013, lambda a: 0.0123 * math.sin(a)),
        tiled_wave(1021, lambda a: -0.00042 * math.cos(a)),
        array("f", [i * 1e-4 for i in range(SAMPLES)]),
    ]


def group_means(column, group):
    """As the server averages: each group summed in order in double, divided by its size (the last
    group's may be smaller), rounded to float32."""
    if group == 1:
        return column
    means = array("f")
    for first in range(0, len(column), group):
        values = column[first:first + group]
        means.append(reduce(add, values, 0.0) / len(values))
    return means


def write_stored_test(folder, columns):
    """The test's files as a completed test leaves them; returns its information."""
    records = array("f", bytes(4 * len(columns) * SAMPLES))
    for index, column in enumerate(columns):
        records[index::len(columns)] = column
    if sys.byteorder == "big":
        records.byteswap()  # the data file is little-endian
    info = {"Channels": CHANNELS, "ID": TEST_ID, "Input": {"MaxMSOffPlate": 0, "MaxSamples": 0},
            "JumpType": "RAW", "RecordValues": len(columns), "Result": "OK", "Samples": SAMPLES}
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, TEST_ID + ".data"), "wb") as data:
        records.tofile(data)
    with open(os.path.join(folder, TEST_ID + ".info"), "w", encoding="utf-8") as info_file:
        json.dump(info, info_file)
    return info


def server_side_states(server_port, client_port):
    """The TCP states of the server's end of a loopback connection (e.g. '01' established)."""
    states = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                local, remote, state = fields[1], fields[2], fields[3]
                if int(local.rsplit(":", 1)[1], 16) == server_port and \
                        int(remote.rsplit(":", 1)[1], 16) == client_port:
                    states.append(state)
    return states


def handshake(connection, port):
    """The client's opening handshake by hand; reads only the server's answer to it."""
    key = base64.b64encode(os.urandom(16)).decode()
    connection.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    answer = b""
    while not answer.endswith(b"\r\n\r\n"):
        byte = connection.recv(1)
        if not byte:
            raise ConnectionError("the handshake was not answered: %r" % answer)
        answer += byte
    if not answer.startswith(b"HTTP/1.1 101"):
        raise ConnectionError("the handshake was refused: %r" % answer)


def text_frame(text):
    """A short text as one masked client frame."""
    payload = text.encode()
    mask = os.urandom(4)
    if len(payload) >= 126:
        raise ValueError("a short request only")
    return bytes([0x81, 0x80 | len(payload)]) + mask + bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload))


def send_text_frame(connection, text):
    connection.sendall(text_frame(text))


def drain(connection):
    """Everything that is still on its way, up to the end of the connection (bounded by its timeout)."""
    received = bytearray()
    while True:
        try:
            chunk = connection.recv(1 << 20)
        except ConnectionResetError:
            return bytes(received)
        if not chunk:
            return bytes(received)
        received += chunk
        if len(received) > 256 * 1024 * 1024:
            raise AssertionError("the connection goes on: the client was not dropped")


def parse_frames(data):
    """The complete server frames in data as (fin, opcode, payload); an unfinished last one is left out."""
    frames = []
    position = 0
    while position + 2 <= len(data):
        first, second = data[position], data[position + 1]
        length = second & 0x7F
        header = 2
        if length == 126:
            if position + 4 > len(data):
                break
            length = struct.unpack_from(">H", data, position + 2)[0]
            header = 4
        elif length == 127:
            if position + 10 > len(data):
                break
            length = struct.unpack_from(">Q", data, position + 2)[0]
            header = 10
        if second & 0x80 or position + header + length > len(data):
            break
        frames.append((bool(first & 0x80), first & 0x0F, data[position + header:position + header + length]))
        position += header + length
    return frames


class ConfigPinger:
    """Another client that sends GETCONFIG every 50 ms and awaits each reply; each wait is bounded,
    so a reply that never comes fails the test."""

    def __init__(self, server):
        self.server = server
        self.stopping = asyncio.Event()
        self.replies = 0
        self.longest = 0.0
        self.span = 0.0
        self.own_stall = 0.0

    def allowed_wait(self):
        """The longest wait for a reply that still counts as served, on a quiet or a busy machine."""
        return max(SLOWEST_REPLY, SLOWEST_SHARE * self.span) + self.own_stall

    async def watch_own_loop(self):
        """The longest time this process's loop was late for a short sleep."""
        while not self.stopping.is_set():
            asleep = time.monotonic()
            await asyncio.sleep(OWN_TICK)
            self.own_stall = max(self.own_stall, time.monotonic() - asleep - OWN_TICK)

    async def run(self):
        watching = asyncio.create_task(self.watch_own_loop())
        began = time.monotonic()
        client = await Client.connect(self.server)
        while not self.stopping.is_set():
            started = time.monotonic()
            ack, config = await client.get_config()
            if (ack["Result"], config["Command"]) != ("OK", "CONFIG"):
                raise AssertionError("GETCONFIG answered by %r, %r" % (ack, config))
            took = time.monotonic() - started
            self.longest = max(self.longest, took)
            self.replies += 1
            try:
                await asyncio.wait_for(self.stopping.wait(), max(0.0, 0.05 - took))
            except asyncio.TimeoutError:
                pass
        self.span = time.monotonic() - began
        await watching
        await client.close()


class LargeResultsTest(unittest.TestCase):
    """One server and one stored test for all cases: making and writing the test takes seconds."""

    @classmethod
    def setUpClass(cls):
        cls.columns = make_columns()
        cls.server = ServerProcess()
        cls.info = write_stored_test(cls.server.data_folder, cls.columns)

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        if code != 0:
            raise AssertionError("the server ended with %d" % code)

    def assert_memory_bounded(self):
        peak = self.server.peak_memory_kib()
        self.assertLess(peak, PEAK_MEMORY_KIB, "server peak memory %d KiB" % peak)

    def assert_served(self, pinger):
        self.assertGreater(pinger.replies, 0)
        self.assertLess(pinger.longest, pinger.allowed_wait(), "%d replies in %.1f s, the client stood still %.1f s"
                        % (pinger.replies, pinger.span, pinger.own_stall))

    def assert_same_floats(self, values, expected, name):
        got = array("f", values)
        if got.tobytes() == expected.tobytes():
            return
        self.assertEqual(len(got), len(expected), name)
        index = next(i for i in range(len(got)) if got[i] != expected[i])
        self.fail("%s[%d] is %r, the data file gives %r" % (name, index, values[index], expected[index]))

    async def fetch_while_served(self, group):
        """GETRESULTS by python3-websockets while another client is served; returns the ACK, the
        RESULTS message's text and the other client's record."""
        pinger = ConfigPinger(self.server)
        pinging = asyncio.create_task(pinger.run())
        try:
            async with websockets.connect(self.server.url, max_size=None) as connection:
                await connection.send(json.dumps({"Command": "GETRESULTS", "ID": TEST_ID, "IncludeForceData": True,
                                                  "Downsample": group}))
                ack = strict_json(await asyncio.wait_for(connection.recv(), WAIT))
                text = await asyncio.wait_for(connection.recv(), 120)
        finally:
            pinger.stopping.set()
            await asyncio.wait_for(pinging, WAIT)
        return ack, text, pinger

    def test_python_websockets_gets_every_value_while_another_client_is_served(self):
        # 7 leaves a last group of 3 records.
        for group in (1, 10, 7):
            with self.subTest(downsample=group):
                ack, text, pinger = run(self.fetch_while_served(group), 180)
                self.assertEqual((ack["Command"], ack["ID"], ack["Result"]), ("ACK", TEST_ID, "OK"))
                self.assertIsInstance(text, str)
                self.assert_served(pinger)
                self.assert_memory_bounded()

                length = -(-SAMPLES // group)
                self.assertIsNone(NOT_TWENTY_DECIMALS.search(text))
                self.assertEqual(text.count("."), length * len(CHANNELS))
                results = strict_json(text)
                del text
                self.assertEqual(results["PacketNum"], ack["PacketNum"] + 1)
                self.assertIsInstance(results["Timestamp"], int)
                self.assertEqual(set(results), set(self.info) | {"Command", "Timestamp", "PacketNum"} | set(CHANNELS))
                for key, value in dict(self.info, Command="RESULTS", Samples=length).items():
                    self.assertEqual(results[key], value, key)
                for name, column in zip(CHANNELS, self.columns):
                    self.assert_same_floats(results[name], group_means(column, group), name)

    def test_node_ws_gets_every_value(self):
        try:
            finished = subprocess.run(
                [NODE, NODE_CLIENT, self.server.url, TEST_ID, os.path.join(self.server.data_folder, TEST_ID + ".data"),
                 ",".join(CHANNELS), "1", "10"],
                capture_output=True, text=True, timeout=240)
        except FileNotFoundError:
            self.fail("no node program %r: set TALVON_NODE" % NODE)
        self.assertEqual(finished.returncode, 0, finished.stdout + finished.stderr)
        self.assert_memory_bounded()

    def test_a_client_that_never_reads_is_dropped_while_others_are_served(self):
        async def scenario():
            pinger = ConfigPinger(self.server)
            pinging = asyncio.create_task(pinger.run())
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as stalled:
                # A small window before connecting, so that little of the message fits on the way.
                stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                stalled.settimeout(WAIT)
                stalled.connect(("127.0.0.1", self.server.port))
                handshake(stalled, self.server.port)
                send_text_frame(stalled, json.dumps({"Command": "GETRESULTS", "ID": TEST_ID,
                                                     "IncludeForceData": True}))
                asked = time.monotonic()
                client_port = stalled.getsockname()[1]
                self.assertEqual(server_side_states(self.server.port, client_port), ["01"])
                while "01" in server_side_states(self.server.port, client_port):
                    self.assertLess(time.monotonic() - asked, STALL_TIMEOUT + 15, "never dropped")
                    await asyncio.sleep(0.2)
                dropped_after = time.monotonic() - asked
                pinger.stopping.set()
                await asyncio.wait_for(pinging, WAIT)
                received = await asyncio.get_running_loop().run_in_executor(None, drain, stalled)
            return dropped_after, received, pinger

        dropped_after, received, pinger = run(scenario(), 90)
        self.assertGreater(dropped_after, STALL_TIMEOUT - 1)
        self.assert_served(pinger)
        self.assert_memory_bounded()
        # What was on its way when the client was dropped: the ACK, then the start of the RESULTS
        # message, a frame per piece of about a megabyte, far from its 435 MB.
        self.assertLess(len(received), 64 * 1024 * 1024)
        frames = parse_frames(received)
        self.assertEqual(frames[0][:2], (True, 1))
        self.assertEqual(strict_json(frames[0][2].decode())["Command"], "ACK")
        if len(frames) > 1:
            self.assertEqual(frames[1][:2], (False, 1))
            self.assertEqual({frame[:2] for frame in frames[2:]} - {(False, 0)}, set())
            self.assertLessEqual(max(len(frame[2]) for frame in frames[1:]), 2 * 1024 * 1024)


if __name__ == "__main__":
    unittest.main()
