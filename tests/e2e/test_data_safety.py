"""Stored tests against careless and hostile clients, crashes and full disks: the real server on a
simulated plate. Every check is made on the stored files' bytes, not only on the replies."""

import asyncio
import json
import os
import resource
import signal
import stat
import subprocess
import time
import unittest

from talvon_e2e import WAIT, Client, ServerProcess, run, scenario_file

SCENARIO = """
[world]
clock = real
seed = 11

[plate]
serial = TP000201
"""

INTERRUPTED = "The recording was interrupted before the test completed"


def snapshot(folder):
    """Every file of the folder with its bytes."""
    files = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as content:
            files[name] = content.read()
    return files


class DataSafetyTest(unittest.TestCase):
    def setUp(self):
        # No stillness wait: a RAW test records from its first sample.
        self.server = ServerProcess(extra_config="AutostartStillnessSeconds=0\n",
                                    environment={"TALVON_SIM_SCENARIO": scenario_file(self, SCENARIO)})
        self.mounted = False

    def tearDown(self):
        code = self.server.end()
        if self.mounted:
            subprocess.run(["umount", self.server.data_folder], check=True)
        self.server.root_holder.cleanup()
        self.assertEqual(code, 0)

    def files(self):
        return snapshot(self.server.data_folder)

    async def files_become(self, expected):
        """The data folder's files once they are the expected ones, within the wait: an aborted
        recording is deleted by its writer after the writes handed to it, a moment after the abort
        is reported. The files as they are at the deadline otherwise."""
        deadline = time.monotonic() + WAIT
        while True:
            try:
                files = self.files()
            except FileNotFoundError:  # deleted while it was read
                files = None
            if files == expected or time.monotonic() > deadline:
                return files
            await asyncio.sleep(0.02)

    async def begin(self, client, request):
        return await client.begin(request)

    async def run_test(self, client, test_id, samples, **keys):
        """A RAW test of a number of samples, begun and awaited; returns its RESULTS message."""
        request = {"Command": "BEGIN", "ID": test_id, "JumpType": "RAW", "MaxSamples": samples}
        request.update(keys)
        reply = await self.begin(client, request)
        self.assertEqual(reply["Result"], "OK", reply)
        messages = await client.receive_until(lambda m: m["Command"] == "RESULTS", 30)
        return messages[-1]

    async def begin_recording(self, client, test_id):
        """Begins an unlimited RAW test and waits until it has recorded some samples."""
        reply = await self.begin(client, {"Command": "BEGIN", "ID": test_id, "JumpType": "RAW", "MaxSamples": 0})
        self.assertEqual(reply["Result"], "OK", reply)
        await client.receive_until(lambda m: m.get("Status") == "protocolinprogress"
                                   and m["SamplesCollected"] >= 500, 20)

    async def wait_until_idle(self, client):
        """Until a BEGIN is accepted, which shows that the processor is idle; that test is aborted."""
        reply = await self.begin(client, {"Command": "BEGIN", "ID": "probe", "JumpType": "RAW", "MaxSamples": 0})
        self.assertEqual(reply["Result"], "OK", reply)
        await client.request({"Command": "ABORT", "ID": "probe"})
        await client.receive_until(lambda m: m.get("Status") == "notrunning")

    def kill_and_restart(self):
        self.server.process.kill()
        self.server.process.wait()
        self.server.log.close()
        self.server.start()

    def test_ids_that_a_file_name_cannot_hold_are_refused_and_touch_nothing(self):
        async def scenario():
            client = await Client.connect(self.server)
            await self.run_test(client, "keep1", 100)
            before = self.files()
            self.assertEqual(sorted(before), ["keep1.data", "keep1.info"])
            for test_id in ["keep1.info\u0000zz", "keep1.data\u0000", "a\u0000b", "tab\there", "x\u0085y",
                            "\ud800lonely", "lonely\udc00"]:
                reply = await self.begin(client, {"Command": "BEGIN", "ID": test_id, "JumpType": "RAW",
                                                  "MaxSamples": 100})
                self.assertEqual(reply["Result"], "FAIL", repr(test_id))
                self.assertEqual(reply["Reason"],
                                 "Invalid test ID: control characters and unpaired surrogates are not allowed")
                reply = await client.request({"Command": "GETRESULTS", "ID": test_id})
                self.assertEqual(reply["Reason"], "No test results for given id")
            reply = await client.request({"Command": "ABORT", "ID": "x"})
            self.assertEqual(reply["Result"], "FAIL")
            self.assertIsNone(await client.expect_silence(0.3))
            self.assertEqual(self.files(), before)
            await client.close()
        run(scenario())

    def test_keys_the_server_owns_never_come_from_the_request(self):
        async def scenario():
            client = await Client.connect(self.server)
            forged = {"RecordValues": 500000000, "Samples": 3000000, "Result": "OK", "Reason": "forged",
                      "Sway": {"forged": 1}}
            results = await self.run_test(client, "big", 200, **forged)
            self.assertEqual((results["Result"], results["Samples"]), ("OK", 200))
            self.assertNotIn("Sway", results)
            with open(os.path.join(self.server.data_folder, "big.info")) as info:
                stored = json.load(info)
            self.assertEqual(stored["RecordValues"], 6)
            self.assertEqual(os.path.getsize(os.path.join(self.server.data_folder, "big.data")), 200 * 24)

            # While a re-run with the same forged keys records, queries answer the stored test.
            await self.begin_recording(client, "big")
            reply = await client.request({"Command": "GETRESULTS", "ID": "big", "IncludeForceData": True,
                                          **forged})
            self.assertEqual(reply["Result"], "OK")
            results = await client.receive_until(lambda m: m["Command"] == "RESULTS")
            self.assertEqual((results[-1]["Samples"], len(results[-1]["FZ"])), (200, 200))
            self.assertLess(self.server.peak_memory_kib(), 200 * 1024)

            await client.request({"Command": "ABORT", "ID": "big"})
            await client.receive_until(lambda m: m.get("Status") == "notrunning")
            await self.wait_until_idle(client)
            for key, value in [("MaxSamples", 4294967297), ("MaxMSOffPlate", -4294967296)]:
                reply = await self.begin(client, {"Command": "BEGIN", "ID": "n", "JumpType": "RAW", key: value})
                self.assertEqual((reply["Result"], reply["Reason"]), ("FAIL", key + " out of range"))
            await client.close()
        run(scenario())

    def test_a_stored_test_outlives_an_aborted_or_abandoned_re_run(self):
        async def scenario():
            client = await Client.connect(self.server)
            await self.run_test(client, "keep", 300)
            reply = await client.request({"Command": "GETRESULTS", "ID": "keep", "IncludeForceData": True})
            await client.receive_until(lambda m: m["Command"] == "RESULTS")
            before = self.files()
            self.assertEqual(sorted(before), ["keep.data", "keep.data.csv", "keep.info"])

            await self.begin_recording(client, "keep")
            reply = await client.request({"Command": "GETRESULTSLIST", "ID": "l"})
            listed = await client.receive_until(lambda m: m["Command"] == "RESULTSLIST")
            self.assertEqual([entry["ID"] for entry in listed[-1]["Results"]], ["keep"])
            reply = await client.request({"Command": "ABORT", "ID": "keep"})
            self.assertEqual(reply["Result"], "OK")
            await client.receive_until(lambda m: m.get("Status") == "notrunning")
            self.assertEqual(await self.files_become(before), before)

            await self.wait_until_idle(client)
            await self.begin_recording(client, "keep")
            await client.close()  # the owner goes away: its test is aborted
            other = await Client.connect(self.server)
            await self.wait_until_idle(other)
            self.assertEqual(await self.files_become(before), before)
            await other.close()
        run(scenario())

    def test_a_test_cut_off_by_a_kill_is_completed_as_failed_or_leaves_the_stored_test(self):
        async def scenario():
            client = await Client.connect(self.server)
            await self.run_test(client, "keep", 300)
            before = self.files()
            await self.begin_recording(client, "keep")
            self.kill_and_restart()
            self.assertEqual(self.files(), before)
            self.assertIn("Deleted the interrupted recording of", self.server.output())

            client = await Client.connect(self.server)
            await self.begin_recording(client, "cut")
            self.kill_and_restart()
            recorded = os.path.getsize(os.path.join(self.server.data_folder, "cut.data")) // 24
            self.assertGreaterEqual(recorded, 500)
            self.assertEqual(sorted(self.files()), ["cut.data", "cut.info", "keep.data", "keep.info"])
            # The files the recovery rewrote are closed to other users, as the server writes them.
            for name in ["cut.data", "cut.info"]:
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.server.data_folder, name)).st_mode), 0o640)

            client = await Client.connect(self.server)
            await client.request({"Command": "GETRESULTSLIST", "ID": "l"})
            listed = await client.receive_until(lambda m: m["Command"] == "RESULTSLIST")
            self.assertEqual(sorted(entry["ID"] for entry in listed[-1]["Results"]), ["cut", "keep"])
            reply = await client.request({"Command": "GETRESULTS", "ID": "cut", "IncludeForceData": True})
            self.assertEqual(reply["Result"], "OK")
            results = (await client.receive_until(lambda m: m["Command"] == "RESULTS"))[-1]
            self.assertEqual((results["Result"], results["Reason"]), ("FAIL", INTERRUPTED))
            self.assertEqual((results["Samples"], len(results["FZ"])), (recorded, recorded))
            await client.close()
        run(scenario())

    def test_a_failed_write_ends_the_recording_as_a_failed_test_of_the_records_written(self):
        def limit_files():
            # Files of the server may grow to 64 KiB: the data file fails as on a full disk, while
            # the small information files still fit.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, resource.RLIM_INFINITY))
        self.server.end()
        self.server.preexec_fn = limit_files
        self.server.start()

        async def scenario():
            client = await Client.connect(self.server)
            reply = await self.begin(client, {"Command": "BEGIN", "ID": "part", "JumpType": "RAW",
                                              "MaxSamples": 5000})
            self.assertEqual(reply["Result"], "OK", reply)
            messages = await client.receive_until(lambda m: m["Command"] == "RESULTS", 30)
            reason = "The data file could not be written: File too large"
            complete = [m for m in messages if m.get("Status") == "protocolcomplete"]
            self.assertEqual(complete[0]["Reason"], reason)
            results = messages[-1]
            self.assertEqual((results["Result"], results["Reason"]), ("FAIL", reason))
            self.assertEqual(results["Samples"], 64 * 1024 // 24)
            self.assertEqual(os.path.getsize(os.path.join(self.server.data_folder, "part.data")), 2730 * 24)
            reply = await client.request({"Command": "GETRESULTS", "ID": "part", "IncludeForceData": True,
                                          "Downsample": 10})
            forces = (await client.receive_until(lambda m: m["Command"] == "RESULTS"))[-1]
            self.assertEqual(len(forces["FZ"]), 273)
            await client.close()
        run(scenario())

    def mount_small_data_folder(self):
        """The data folder on a 1 MiB file system of its own, mounted while the server is stopped:
        a running server keeps the folder it opened. The test is skipped where mounting is not
        allowed."""
        self.server.end()
        try:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.server.data_folder],
                           check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError) as error:
            self.server.start()
            self.skipTest("cannot mount a small file system here: %s" % error)
        self.mounted = True
        self.server.start()

    def fill_data_folder(self, leave_free):
        filler_path = os.path.join(self.server.data_folder, "filler.bin")
        if os.path.exists(filler_path):
            os.remove(filler_path)
        stats = os.statvfs(self.server.data_folder)
        free = stats.f_bavail * stats.f_frsize
        with open(filler_path, "wb") as filler:
            filler.write(b"\0" * max(0, free - leave_free))

    def test_a_full_disk_fails_the_test_and_never_corrupts_a_stored_one(self):
        self.mount_small_data_folder()

        async def scenario():
            client = await Client.connect(self.server)
            await self.run_test(client, "keep", 300)
            before = self.files()

            # Room for about 2,700 records: the re-run's recording fails and fills the disk, so it
            # cannot be stored either; the stored test stays as it was.
            self.fill_data_folder(64 * 1024)
            messages = (await self.begin(client, {"Command": "BEGIN", "ID": "keep", "JumpType": "RAW",
                                                  "MaxSamples": 5000}),
                        *await client.receive_until(lambda m: m["Command"] == "RESULTS", 30))
            full = "The data file could not be written: No space left on device"
            complete = [m for m in messages if m.get("Status") == "protocolcomplete"]
            self.assertEqual(complete[0]["Reason"], full)
            self.assertEqual(messages[-1]["Result"], "FAIL")
            self.assertTrue(messages[-1]["Reason"].startswith(full + "; The test could not be stored: "),
                            messages[-1]["Reason"])

            # Nothing free at all: the BEGIN is refused, as its information file cannot be written.
            self.fill_data_folder(0)
            reply = await self.begin(client, {"Command": "BEGIN", "ID": "keep", "JumpType": "RAW", "MaxSamples": 5000})
            self.assertEqual(reply["Result"], "FAIL")
            self.assertTrue(reply["Reason"].startswith("The test's information file could not be written: "))
            os.remove(os.path.join(self.server.data_folder, "filler.bin"))
            for name, content in before.items():
                with open(os.path.join(self.server.data_folder, name), "rb") as stored:
                    self.assertEqual(stored.read(), content, name)
            self.assertFalse([name for name in os.listdir(self.server.data_folder) if ".recording" in name])

            # With room again the next test is stored whole: the full disk failed only its own.
            results = await self.run_test(client, "after", 300)
            self.assertEqual((results["Result"], results["Samples"]), ("OK", 300), results.get("Reason"))
            stored = await client.stored_results("after")
            self.assertEqual(len(stored["FZ"]), 300)
            await client.close()
        run(scenario())


if __name__ == "__main__":
    unittest.main()
