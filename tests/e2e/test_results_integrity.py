"""Results that are always one test whole, and files that stay in the data folder with no
permissions for other users: the real server on a simulated plate, checked on the files' bytes and
modes as well as on the replies."""

import array
import asyncio
import json
import os
import stat
import sys
import tempfile
import unittest

from talvon_e2e import Client, ServerProcess, run, scenario_file

SCENARIO = """
[world]
clock = real
seed = 5

[plate]
serial = TP000301
"""

CHANNELS = ["FX", "FY", "FZ", "MX", "MY", "MZ"]
NO_RESULTS = "No test results for given id"
OLD_RESULTS_TIMESTAMP = 1765800000000


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def snapshot(folder):
    """Every file below the folder with its bytes and mode."""
    files = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as content:
                files[os.path.relpath(path, folder)] = (content.read(), mode(path))
    return files


def store_test(base, samples, note):
    """A completed RAW test in the server's own format at base (.info and .data): FX holds the
    sample's number from 1, FZ 700 N."""
    assert sys.byteorder == "little"
    info = {"ID": os.path.basename(base), "JumpType": "RAW", "Channels": CHANNELS,
            "Input": {"MaxSamples": samples, "MaxMSOffPlate": 0}, "Samples": samples, "RecordValues": 6,
            "Result": "OK", "ResultsTimestamp": OLD_RESULTS_TIMESTAMP, "Date": "Mon Dec 15 12:00:00 2025",
            "WeightKG": 71.38, "Note": note}
    with open(base + ".info", "w") as stored:
        stored.write(json.dumps(info, separators=(",", ":"), sort_keys=True))
    records = array.array("f")
    for number in range(1, samples + 1):
        records.extend((number, 0.0, 700.0, 0.0, 0.0, 0.0))
    with open(base + ".data", "wb") as stored:
        records.tofile(stored)


class ResultsIntegrityTest(unittest.TestCase):
    def setUp(self):
        # The server's working folder holds one file named like a recording without an ID: the
        # server must neither write there nor delete it.
        self.working_folder = self.enterContext(tempfile.TemporaryDirectory(prefix="talvon-cwd-"))
        self.bystander = os.path.join(self.working_folder, ".recording")
        with open(self.bystander, "wb") as bystander:
            bystander.write(b"not the server's")
        # No stillness wait: a RAW test records from its first sample.
        self.server = ServerProcess(extra_config="AutostartStillnessSeconds=0\n",
                                    environment={"TALVON_SIM_SCENARIO": scenario_file(self, SCENARIO)},
                                    working_directory=self.working_folder)

    def tearDown(self):
        code = self.server.stop()
        self.assertEqual(os.listdir(self.working_folder), [".recording"])
        with open(self.bystander, "rb") as bystander:
            self.assertEqual(bystander.read(), b"not the server's")
        self.assertEqual(code, 0)

    @property
    def data_folder(self):
        return self.server.data_folder

    def data_files(self):
        return sorted(os.listdir(self.data_folder))

    async def race_once(self, reader, runner, old_samples):
        """A query for the stored test "race" meets a new test of that ID being stored; returns
        whether the query's export was being written when that happened."""
        reply = await runner.begin({"Command": "BEGIN", "ID": "race", "JumpType": "RAW", "MaxSamples": 0})
        self.assertEqual(reply["Result"], "OK", reply)
        await runner.receive_until(lambda m: m.get("Status") == "protocolinprogress")
        store_test(os.path.join(self.data_folder, "race"), old_samples, "old")
        dropped_before = self.server.output().count("Export not kept")
        await reader.send({"Command": "GETRESULTS", "ID": "race", "IncludeForceData": True})
        await runner.send({"Command": "END", "ID": "race"})
        new = (await runner.receive_until(lambda m: m["Command"] == "RESULTS"))[-1]
        self.assertEqual(new["Result"], "OK")
        messages = await reader.receive_until(lambda m: m["Command"] == "RESULTS", 30)
        self.assertEqual(messages[0]["Result"], "OK")  # the ACK
        results = messages[-1]

        # One test whole, never the information of one with the records of the other; no export
        # of the old test beside the new one, nor a half-written one.
        read_old = "Note" in results
        expected = (old_samples, OLD_RESULTS_TIMESTAMP) if read_old else (new["Samples"], new["ResultsTimestamp"])
        self.assertEqual((results["Samples"], results["ResultsTimestamp"]), expected)
        samples = expected[0]
        for channel in CHANNELS:
            self.assertEqual(len(results[channel]), samples, channel)
        if read_old:
            self.assertEqual(results["FX"][-1], old_samples)
            self.assertEqual(self.data_files(), ["race.data", "race.info"])
        else:
            with open(os.path.join(self.data_folder, "race.data.csv")) as export:
                self.assertEqual(len(export.read().splitlines()), samples + 1)
        with open(os.path.join(self.data_folder, "race.info")) as info:
            stored = json.load(info)
        self.assertEqual(stored["Samples"], new["Samples"])
        self.assertEqual(os.path.getsize(os.path.join(self.data_folder, "race.data")), new["Samples"] * 24)
        return self.server.output().count("Export not kept") > dropped_before

    def test_a_query_racing_a_new_test_of_the_same_id_gets_one_test_whole_and_keeps_no_stale_export(self):
        async def scenario():
            reader = await Client.connect(self.server)
            runner = await Client.connect(self.server)
            # The new test must be stored while the old one's export is written: a longer old test
            # each round, so that a fast machine also shows it.
            rounds = 0
            while not await self.race_once(reader, runner, 60000 << rounds):
                rounds += 1
                self.assertLess(rounds, 5, "the new test was never stored during the export")

            # The new test is read whole, with its own export, closed to other users.
            await reader.request({"Command": "GETRESULTS", "ID": "race", "IncludeForceData": True})
            results = (await reader.receive_until(lambda m: m["Command"] == "RESULTS"))[-1]
            self.assertNotIn("Note", results)
            with open(os.path.join(self.data_folder, "race.data.csv")) as export:
                self.assertEqual(len(export.read().splitlines()), results["Samples"] + 1)
            self.assertEqual(mode(self.data_folder), 0o750)
            for name in self.data_files():
                self.assertEqual(mode(os.path.join(self.data_folder, name)), 0o640, name)
            await reader.close()
            await runner.close()
        run(scenario())

    def test_ids_that_sanitize_to_nothing_find_nothing_and_touch_no_file(self):
        # Where an ID of nothing or of dots alone would lead: the data folder's name with the
        # suffixes, in the service folder.
        store_test(os.path.join(self.server.service_folder, "Data"), 10, "outside")
        before = snapshot(self.server.service_folder)

        async def scenario():
            client = await Client.connect(self.server)
            for test_id in ["/", ".", "....", " / ", "\\.", "./..", "/..../"]:
                for force in [{}, {"IncludeForceData": True}, {"IncludeForceData": True, "AllDataChannels": True}]:
                    reply = await client.request({"Command": "GETRESULTS", "ID": test_id, **force})
                    self.assertEqual((reply["Result"], reply["Reason"]), ("FAIL", NO_RESULTS), repr(test_id))
                reply = await client.request({"Command": "BEGIN", "ID": test_id, "JumpType": "RAW"})
                self.assertEqual((reply["Result"], reply["Reason"]), ("FAIL", "Invalid test ID"), repr(test_id))
            self.assertIsNone(await client.expect_silence(0.3))
            await client.close()
        run(scenario())
        self.assertEqual(snapshot(self.server.service_folder), before)

    def test_aborts_at_every_moment_of_the_computation_write_nothing_outside_the_data_folder(self):
        def acknowledges(request_id):
            return lambda m: m["Command"] == "ACK" and m["ID"] == request_id

        async def scenario():
            for round_number, delay in enumerate([0, 0.001, 0.002, 0.004, 0.008, 0.016]):
                how = ["ABORT", "CLOSE", "disconnect"][round_number % 3]
                test_id = "cut%d" % round_number
                client = await Client.connect(self.server)
                reply = await client.begin({"Command": "BEGIN", "ID": test_id, "JumpType": "RAW",
                                                  "MaxSamples": 0})
                self.assertEqual(reply["Result"], "OK", reply)
                await client.receive_until(lambda m: m.get("Status") == "protocolinprogress")
                # END stops the recording; the computation starts with the next sample.
                await client.send({"Command": "END", "ID": "end"})
                await asyncio.sleep(delay)
                aborted = None
                if how != "disconnect":
                    await client.send({"Command": how, "ID": "stop"})
                    aborted = (await client.receive_until(acknowledges("stop")))[-1]["Result"] == "OK"
                await client.close()

                # A test that is stored is whole; an aborted one leaves nothing, not even a recording.
                other = await Client.connect(self.server)
                reply = await other.begin({"Command": "BEGIN", "ID": "idle", "JumpType": "RAW",
                                                 "MaxSamples": 1})
                self.assertEqual(reply["Result"], "OK", reply)
                await other.receive_until(lambda m: m["Command"] == "RESULTS")
                await other.close()
                files = [name for name in self.data_files() if name.startswith(test_id + ".")]
                self.assertIn(files, [[], [test_id + ".data", test_id + ".info"]])
                if how == "ABORT":
                    # Refused only when it came after the test was stored.
                    self.assertEqual(files == [], aborted, files)
                self.assertFalse([name for name in self.data_files() if not name.endswith((".data", ".info"))])
                self.assertEqual(os.listdir(self.working_folder), [".recording"])
            for name in self.data_files():
                self.assertEqual(mode(os.path.join(self.data_folder, name)), 0o640, name)
        run(scenario())


if __name__ == "__main__":
    unittest.main()
