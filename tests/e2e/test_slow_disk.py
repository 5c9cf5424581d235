"""A slow disk holds nobody up: with every flush taking a second and every write a tenth, STATUS
keeps its rate and the plates' samples keep flowing while a test records, is stored, and while
another client's export is written. Each figure is compared with the same test on the fast disk,
in the same run."""

import asyncio
import os
import signal
import tempfile
import time
import unittest

import websockets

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


# A disk that takes half a second for every write to a test's files: a recording queues blocks
# faster than it takes them.
SLOW_WRITE_MS = 500
# The stop's own bound, and the one that a service manager gives it.
STOP_LIMIT = 20
INTERRUPTED = "The recording was interrupted before the test completed"


class BackloggedDiskTest(unittest.TestCase):
    """Neither an ABORT nor a stop waits for the writes that a slow disk has not yet taken."""

    def setUp(self):
        if not SHIM:
            self.skipTest("TALVON_SLOW_DISK names no shim")
        self.server = ServerProcess(extra_config="AutostartStillnessSeconds=0\n",
                                    environment={"TALVON_SIM_SCENARIO": scenario_file(self, SCENARIO),
                                                 "LD_PRELOAD": SHIM,
                                                 "TALVON_SLOW_WRITE_MS": str(SLOW_WRITE_MS),
                                                 "TALVON_SLOW_DISK_FOLDER": SERVICE_FOLDER + "/Data"})
        self.addCleanup(self.server.root_holder.cleanup)

    async def record(self, client, test_id, samples):
        """Begins an unlimited RAW test and waits until it has recorded the samples."""
        reply = await client.begin({"Command": "BEGIN", "ID": test_id, "JumpType": "raw", "MaxSamples": 0})
        self.assertEqual(reply["Result"], "OK", reply)
        await client.receive_until(lambda m: m.get("Status") == "protocolinprogress"
                                   and m["SamplesCollected"] >= samples, 20)

    def test_an_abort_frees_the_processor_within_one_write(self):
        async def scenario():
            client = await Client.connect(self.server)
            other = await Client.connect(self.server)
            # Two seconds of records: forty blocks, twenty seconds of this disk's writes.
            await self.record(client, "gone", 2000)
            aborted = time.monotonic()
            await client.send({"Command": "ABORT", "ID": "gone"})
            await client.receive_until(lambda m: m["Command"] == "ACK")
            reply = await other.begin({"Command": "BEGIN", "ID": "next", "JumpType": "raw", "MaxSamples": 0}, 60)
            waited = time.monotonic() - aborted
            self.assertEqual(reply["Result"], "OK", reply)
            print("BEGIN accepted %.2f s after the ABORT" % waited)
            # The refusal lasts the reset, the write under way and the deletion (a write-free
            # step); the rest is room for two busy cores.
            self.assertLess(waited, 1 + SLOW_WRITE_MS / 1000 + 1.5)
            await other.request({"Command": "ABORT", "ID": "next"})
            for c in (client, other):
                await c.close()
        run(scenario(), 90)
        self.assertEqual(self.server.end(), 0)

    def test_a_stop_ends_in_time_whatever_the_disk_holds_and_keeps_what_was_written(self):
        # The disk is slow for the first only; the next start stores the test, fast.
        for ending, slow in ((signal.SIGTERM, True), (signal.SIGHUP, False), (signal.SIGINT, False)):
            test_id = "cut-" + ending.name
            with self.subTest(signal=ending.name):
                async def scenario():
                    client = await Client.connect(self.server)
                    await self.record(client, test_id, 1500)
                    stopped = time.monotonic()
                    self.server.process.send_signal(ending)
                    with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                        await client.receive_until(lambda m: False, STOP_LIMIT + 10)
                    code = await asyncio.to_thread(self.server.process.wait, STOP_LIMIT + 10)
                    return closed.exception.rcvd, code, time.monotonic() - stopped

                frame, code, took = run(scenario(), 90)
                print("%s: the server ended %.2f s after the signal" % (ending.name, took))
                self.assertEqual(code, 0)
                self.assertIsNotNone(frame, "a close frame")
                self.assertEqual(frame.code, 1001)
                self.assertLess(took, STOP_LIMIT)
                output = self.server.output()
                self.assertIn("is kept for the next start to store", output)
                if slow:
                    self.assertIn("The stop cut the writes that the disk had not taken", output)

                # The next start stores what reached the disk, whole records only.
                self.server.log.close()
                self.server.environment.pop("LD_PRELOAD", None)
                self.server.start()

                async def stored():
                    client = await Client.connect(self.server)
                    results = await client.stored_results(test_id)
                    await client.close()
                    return results
                results = run(stored())
                self.assertEqual((results["Result"], results["Reason"]), ("FAIL", INTERRUPTED))
                self.assertGreater(results["Samples"], 0)
                data = os.path.join(self.server.data_folder, test_id + ".data")
                self.assertEqual(os.path.getsize(data) % results["Samples"], 0)
        self.assertEqual(self.server.end(), 0)


class HeldSettingsTest(unittest.TestCase):
    """A stop does not wait without end for a disk that holds the last settings change."""

    def test_a_stop_ends_in_time_while_the_disk_holds_the_settings(self):
        if not SHIM:
            self.skipTest("TALVON_SLOW_DISK names no shim")
        switch_holder = tempfile.TemporaryDirectory()
        self.addCleanup(switch_holder.cleanup)
        switch = os.path.join(switch_holder.name, "slow")
        server = ServerProcess(environment={"TALVON_SIM_SCENARIO": scenario_file(self, SCENARIO),
                                            "LD_PRELOAD": SHIM,
                                            "TALVON_SLOW_FLUSH_MS": "600000",
                                            "TALVON_SLOW_DISK_FOLDER": SERVICE_FOLDER,
                                            "TALVON_SLOW_DISK_SWITCH": switch})
        self.addCleanup(server.root_holder.cleanup)
        open(switch, "w").close()

        async def scenario():
            client = await Client.connect(server)
            reply = await client.request({"Command": "CONFIG", "ID": "c", "KeepResultsAge": 30})
            self.assertEqual(reply["Result"], "OK", reply)
            stopped = time.monotonic()
            server.process.send_signal(signal.SIGTERM)
            code = await asyncio.to_thread(server.process.wait, STOP_LIMIT + 10)
            return code, time.monotonic() - stopped

        code, took = run(scenario(), 60)
        print("the server ended %.2f s after SIGTERM, its settings' flush held" % took)
        self.assertLess(took, STOP_LIMIT)
        # Ended without the write, and says so.
        self.assertEqual(code, 1)
        self.assertIn("The last settings change is not on the disk", server.output())


if __name__ == "__main__":
    unittest.main()
