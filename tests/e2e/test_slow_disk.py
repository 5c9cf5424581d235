"""A slow disk holds nobody up: with every flush taking a second and every write a tenth, STATUS
keeps its rate and the plates' samples keep flowing while a test records, is stored, and while
another client's export is written. Each figure is compared with the same test on the fast disk,
in the same run."""

import asyncio
import os
import tempfile
import time
import unittest

from talvon_e2e import SERVICE_FOLDER, Client, ServerProcess, ServerTestCase, run, scenario_file

SHIM = os.environ.get("TALVON_SLOW_DISK", "")
SCENARIO = """
[world]
clock = real
seed = 11

[plate]
serial = TP000201
offset = 0 0 0 0 0 0
"""
FLUSH_MS = 1000
WRITE_MS = 100
STATUS_PERIOD_MS = 50
SAMPLES = 3000
# Generous, for two busy cores: a stall of the event loop by one flush would exceed it.
LARGEST_EXTRA_GAP = 0.6


class SlowDiskTest(ServerTestCase):
    def setUp(self):
        if not SHIM:
            self.skipTest("TALVON_SLOW_DISK names no shim")
        folder = self.enterContext(tempfile.TemporaryDirectory())
        self.switch = os.path.join(folder, "slow")
        self.server = ServerProcess(extra_config="AutostartStillnessSeconds=0\n",
                                    environment={"TALVON_SIM_SCENARIO": scenario_file(self, SCENARIO),
                                                 "LD_PRELOAD": SHIM,
                                                 "TALVON_SLOW_FLUSH_MS": str(FLUSH_MS),
                                                 "TALVON_SLOW_WRITE_MS": str(WRITE_MS),
                                                 "TALVON_SLOW_DISK_SWITCH": self.switch,
                                                 # The data folder's files: the server's own log
                                                 # is written by the event loop as it goes.
                                                 "TALVON_SLOW_DISK_FOLDER": SERVICE_FOLDER + "/Data"})

    def slow_disk(self, on):
        if on:
            open(self.switch, "w").close()
        elif os.path.exists(self.switch):
            os.remove(self.switch)

    async def run_test(self, client, watcher, test_id, during=None):
        """Runs a raw test of SAMPLES samples to its RESULTS while the watcher takes STATUS; returns
        the largest gap between STATUS messages and the samples recorded per second, both taken
        from BEGIN to the RESULTS."""
        statuses = []
        done = asyncio.Event()

        async def watch():
            while not done.is_set():
                message = await watcher.receive()
                if message["Command"] == "STATUS":
                    statuses.append((time.monotonic(), message.get("SamplesCollected", 0), message["Status"]))

        watching = asyncio.create_task(watch())
        reply = await client.begin({"Command": "BEGIN", "ID": test_id, "JumpType": "raw", "MaxSamples": SAMPLES})
        self.assertEqual(reply["Result"], "OK", reply)
        if during:
            await during()
        results = (await client.receive_until(lambda m: m["Command"] == "RESULTS", 60))[-1]
        done.set()
        await asyncio.wait_for(watching, 5)
        self.assertEqual(results["Result"], "OK", results.get("Reason"))
        times = [t for t, _, _ in statuses]
        gap = max(b - a for a, b in zip(times, times[1:]))
        recording = [(t, n) for t, n, status in statuses if status == "protocolinprogress"]
        rate = (recording[-1][1] - recording[0][1]) / (recording[-1][0] - recording[0][0])
        return gap, rate

    def test_status_and_samples_keep_their_pace_on_a_slow_disk(self):
        async def scenario():
            client = await Client.connect(self.server)
            watcher = await Client.connect(self.server)
            exporter = await Client.connect(self.server)
            await watcher.request({"Command": "STARTSTATUS", "ID": "w", "ResponseRate": STATUS_PERIOD_MS})

            fast_gap, fast_rate = await self.run_test(client, watcher, "fast")

            async def export_meanwhile():
                # Another client's export of the stored test, written and flushed while this test
                # records and is stored.
                await asyncio.sleep(SAMPLES / 1000 * 0.8)
                await exporter.send({"Command": "GETRESULTS", "ID": "fast", "IncludeForceData": True})

            self.slow_disk(True)
            slow_gap, slow_rate = await self.run_test(client, watcher, "slow", export_meanwhile)
            self.slow_disk(False)
            exported = (await exporter.receive_until(lambda m: m["Command"] == "RESULTS", 60))[-1]
            self.assertEqual(exported["Samples"], SAMPLES)
            print("largest STATUS gap %.3f s fast, %.3f s slow; samples/s %.0f fast, %.0f slow"
                  % (fast_gap, slow_gap, fast_rate, slow_rate))
            self.assertLess(slow_gap, fast_gap + LARGEST_EXTRA_GAP)
            self.assertGreater(slow_rate, 0.8 * fast_rate)
            for c in (client, watcher, exporter):
                await c.close()
        run(scenario(), 180)


if __name__ == "__main__":
    unittest.main()
