"""One client's pipelined results queries take turns with everyone else: while a client has 32
GETRESULTS with force data of a 1,000,000-sample test in flight, another client's test runs from
BEGIN to RESULTS about as fast as it does alone, measured in the same run; the queries of a client
that leaves are dropped."""

import asyncio
import json
import os
import sys
import time
import unittest
from array import array

from talvon_e2e import Client, ServerProcess, ServerTestCase, run, scenario_file

SCENARIO = """
[world]
clock = real
seed = 13

[plate]
serial = TP000301
offset = 0 0 0 0 0 0
"""
BIG_SAMPLES = 1000000
PIPELINED = 32
TEST_SAMPLES = 200
# What a loaded machine may add to the test beside the flood; the goal is under a second.
ALLOWED_DELAY = 3.0


def write_big_test(folder):
    records = array("f", (float(i % 1000) for i in range(6 * BIG_SAMPLES)))
    info = {"Channels": ["FX", "FY", "FZ", "MX", "MY", "MZ"], "ID": "big",
            "Input": {"MaxMSOffPlate": 0, "MaxSamples": 0}, "JumpType": "RAW", "RecordValues": 6,
            "Result": "OK", "Samples": BIG_SAMPLES}
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "big.data"), "wb") as data:
        records.tofile(data)
    with open(os.path.join(folder, "big.info"), "w", encoding="utf-8") as info_file:
        json.dump(info, info_file)


class QueryTurnsTest(ServerTestCase):
    def setUp(self):
        self.server = ServerProcess(extra_config="AutostartStillnessSeconds=0\n",
                                    environment={"TALVON_SIM_SCENARIO": scenario_file(self, SCENARIO)})
        write_big_test(self.server.data_folder)

    async def timed_test(self, client, test_id):
        started = time.monotonic()
        reply = await client.begin({"Command": "BEGIN", "ID": test_id, "JumpType": "raw",
                                    "MaxSamples": TEST_SAMPLES})
        self.assertEqual(reply["Result"], "OK", reply)
        results = (await client.receive_until(lambda m: m["Command"] == "RESULTS", 60))[-1]
        self.assertEqual(results["Result"], "OK", results.get("Reason"))
        return time.monotonic() - started

    def test_a_flood_of_queries_does_not_hold_up_another_clients_test(self):
        async def scenario():
            tester = await Client.connect(self.server)
            alone = await self.timed_test(tester, "alone")

            # In a process of its own, so that reading its large messages takes none of this one's time.
            flooder = await asyncio.create_subprocess_exec(
                sys.executable, "-c", FLOODER, self.server.url, str(PIPELINED), stdout=asyncio.subprocess.PIPE)
            lines = []
            while lines.count("ACK") < PIPELINED:
                lines.append((await asyncio.wait_for(flooder.stdout.readline(), 30)).decode().strip())
            beside = await self.timed_test(tester, "beside")
            flooder.kill()
            rest = (await asyncio.wait_for(flooder.stdout.read(), 30)).decode().split()
            await flooder.wait()
            answered = (lines + rest).count("RESULTS")
            print("BEGIN to RESULTS: %.3f s alone, %.3f s beside %d pipelined queries (%d answered)"
                  % (alone, beside, PIPELINED, answered))
            self.assertLess(beside, alone + ALLOWED_DELAY)
            self.assertLess(answered, PIPELINED)

            # The client that left has its waiting exports dropped: the one it had begun ends, and
            # no other starts.
            self.assertTrue(await exports_stop(self.server.data_folder), "exports went on after their client left")
            await tester.close()

        run(scenario(), 240)


# Sends the queries at once, then prints the command of each message it receives.
FLOODER = """
import asyncio, json, sys, websockets
async def main(url, count):
    async with websockets.connect(url, max_size=None) as connection:
        for _ in range(count):
            await connection.send(json.dumps({"Command": "GETRESULTS", "ID": "big", "IncludeForceData": True}))
        while True:
            text = await connection.recv()
            head = text[:300]
            print("RESULTS" if '"Command":"RESULTS"' in head else "ACK" if '"Command":"ACK"' in head else "OTHER",
                  flush=True)
asyncio.run(main(sys.argv[1], int(sys.argv[2])))
"""


def export_files(folder):
    state = []
    for name in sorted(os.listdir(folder)):
        if name.startswith("big.data.csv"):
            try:
                state.append((name, os.path.getsize(os.path.join(folder, name))))
            except FileNotFoundError:
                pass
    return state


async def exports_stop(folder, seconds=60):
    """True once the exports' files stay as they are for two seconds."""
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        state = export_files(folder)
        if state == last:
            return True
        last = state
        await asyncio.sleep(2.0)
    return False


if __name__ == "__main__":
    unittest.main()
