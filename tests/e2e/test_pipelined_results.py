"""Clients that pipeline results queries and never read. Six connections each send hundreds of
GETRESULTS with force data: the server keeps only a few results open for each (a few descriptors),
and a new client and a BEGIN are served meanwhile. One connection queues 100,000 GETCONFIG behind a
results stream it does not read: each queued reply costs the same as with nothing ahead, so another
client is served meanwhile. Latencies are compared with a quiet reference measured in the same run,
and the figures are printed."""

import asyncio
import json
import os
import socket
import sys
import threading
import time
import unittest
from array import array

from talvon_e2e import WAIT, Client, ServerTestCase, run
from test_floods import milliseconds
from test_large_results import handshake, text_frame

# A stream of this test is far larger than what the network holds for a client that reads nothing.
LARGE_SAMPLES = 200000
# Its stream fits in what is buffered for the client: each query is quickly done with, and a server
# that kept every result it had queued open would open files as fast as it makes exports.
SMALL_SAMPLES = 20000
PIPELINING = 6
QUERIES = 1000
# Descriptors the results of the pipelining clients may add: a few per connection. A server that
# kept every queued result open went from 26 to 20,000.
ADDED_DESCRIPTORS = 100
REPLIES = 100000
# A request during the attack may take this multiple of the quiet reference, and at least FLOOR.
SLOWDOWN = 10
FLOOR = 1.0
ATTACK_SECONDS = 4.0


def write_stored_test(folder, test_id, samples):
    records = array("f", (float(i % 1000) for i in range(6 * samples)))
    info = {"Channels": ["FX", "FY", "FZ", "MX", "MY", "MZ"], "ID": test_id,
            "Input": {"MaxMSOffPlate": 0, "MaxSamples": 0}, "JumpType": "RAW", "RecordValues": 6,
            "Result": "OK", "Samples": samples}
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, test_id + ".data"), "wb") as data:
        records.tofile(data)
    with open(os.path.join(folder, test_id + ".info"), "w", encoding="utf-8") as info_file:
        json.dump(info, info_file)


def descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except FileNotFoundError:
        return 0


class Attacker:
    """Raw connections that read nothing, each sending its requests from a thread of its own."""

    def __init__(self, port, connections, frames):
        self.sockets = []
        for _ in range(connections):
            connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # What the kernel takes for it is soon full: the server's sending stalls.
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            connection.settimeout(WAIT)
            connection.connect(("127.0.0.1", port))
            handshake(connection, port)
            self.sockets.append(connection)
        self.frames = frames
        self.threads = [threading.Thread(target=self.send, args=(s,), daemon=True) for s in self.sockets]

    def send(self, connection):
        try:
            connection.settimeout(ATTACK_SECONDS + WAIT)
            connection.sendall(self.frames)
        except OSError:
            pass

    def start(self):
        for thread in self.threads:
            thread.start()

    def close(self):
        for connection in self.sockets:
            connection.close()
        for thread in self.threads:
            thread.join(WAIT)


async def timed(step):
    started = time.monotonic()
    await asyncio.wait_for(step(), 30)
    return time.monotonic() - started


async def new_client_config(server):
    client = await Client.connect(server)
    await client.get_config()
    await client.close()


async def begin_and_abort(server):
    client = await Client.connect(server)
    reply = await client.begin({"Command": "BEGIN", "ID": "probe", "JumpType": "RAW"})
    assert reply["Result"] == "OK", reply
    await client.request({"Command": "ABORT", "ID": "abort"})
    await client.close()


async def probes(server, seconds, kinds):
    """Each kind of probe in rounds for the given time; their latencies by kind."""
    measured = {name: [] for name in kinds}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for name, step in kinds.items():
            measured[name].append(await timed(lambda: step(server)))
        await asyncio.sleep(0.05)
    return measured


class PipelinedResultsTest(ServerTestCase):
    def setUp(self):
        super().setUp()
        write_stored_test(self.server.data_folder, "large", LARGE_SAMPLES)
        write_stored_test(self.server.data_folder, "small", SMALL_SAMPLES)

    def attack_while_served(self, connections, frames, kinds):
        pid = self.server.process.pid
        before = descriptors(pid)
        quiet = run(probes(self.server, 0.5, kinds))
        attacker = Attacker(self.server.port, connections, frames)
        peak = [descriptors(pid)]
        sampling = threading.Event()

        def sample():
            while not sampling.wait(0.02):
                peak[0] = max(peak[0], descriptors(pid))

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            attacker.start()
            attacked = run(probes(self.server, ATTACK_SECONDS, kinds), 120)
        finally:
            sampling.set()
            sampler.join()
            attacker.close()
        for name in kinds:
            allowed = max(FLOOR, SLOWDOWN * max(quiet[name]))
            sys.stderr.write("\n%s: quiet %s; attacked %s (%d)" % (name, milliseconds(quiet[name]),
                                                                    milliseconds(attacked[name]), len(attacked[name])))
            self.assertLess(max(attacked[name]), allowed, name)
        sys.stderr.write("\ndescriptors: %d before, peak %d\n" % (before, peak[0]))
        return before, peak[0]

    def test_pipelining_clients_hold_a_few_descriptors_while_others_are_served(self):
        query = text_frame(json.dumps({"Command": "GETRESULTS", "ID": "small", "IncludeForceData": True}))
        before, peak = self.attack_while_served(PIPELINING, query * QUERIES, {
            "new client GETCONFIG": new_client_config, "BEGIN": begin_and_abort})
        self.assertLess(peak, before + ADDED_DESCRIPTORS)

    def test_replies_queued_behind_an_unread_stream_cost_no_more_than_without(self):
        query = text_frame(json.dumps({"Command": "GETRESULTS", "ID": "large", "IncludeForceData": True}))
        config = text_frame(json.dumps({"Command": "GETCONFIG", "ID": "g"}))
        self.attack_while_served(1, query + config * REPLIES, {"new client GETCONFIG": new_client_config})


if __name__ == "__main__":
    unittest.main()
