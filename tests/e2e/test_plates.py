"""Whole tests on simulated plates: the real server, the real device library, the simulated USB
plates driven through their control socket, and a real WebSocket client."""

import asyncio
import os
import unittest

from talvon_e2e import Client, ServerProcess, ServerTestCase, SimControl, run, scenario_file

GRAVITY = 9.80665

SCENARIO = """
[world]
clock = real
seed = 7

[plate]
serial = TP000101
# No offset on the empty plate: zeroing is not what these tests are about.
offset = 0 0 0 0 0 0
"""


# Whole tests on plates take longer than the usual bound.
RUN_TIMEOUT = 120


def statuses(messages):
    return [(m["Status"], m.get("TimeRemainSec", m["SamplesCollected"])) for m in messages
            if m["Command"] == "PROGRESS"]


class PlateTest(ServerTestCase):
    def setUp(self):
        self.server = ServerProcess(extra_config="AutostartStillnessSeconds=1\n",
                                    environment={"TALVON_SIM_SCENARIO": scenario_file(self, SCENARIO),
                                                 "TALVON_SIM_CONTROL": "simulator.sock"})
        self.plates = SimControl(self.server)

    def test_countermovement_jump_from_begin_to_results(self):
        async def scenario():
            client = await Client.connect(self.server)
            self.plates.send("stepon mass=75")
            await client.live_status(lambda m: m["Connected"] and m["FZ"] > 700)
            await asyncio.sleep(1.0)  # the step-on takes 0.8 s
            standing = await client.live_status(lambda m: True)
            self.assertAlmostEqual(standing["WeightKG"], 75, delta=1)

            reply = await client.request({"Command": "BEGIN", "ID": "cmj 1", "JumpType": "COUNTERMOVEMENT"})
            self.assertEqual(reply["Result"], "OK", reply)
            recording = await client.receive_until(lambda m: m.get("Status") == "protocolinprogress", 20)
            self.plates.send("jump velocity=2.4")
            await asyncio.sleep(3.0)
            await client.send({"Command": "END", "ID": "cmj 1"})
            rest = await client.receive_until(lambda m: m["Command"] == "RESULTS", 30)

            progress = statuses(recording + rest)
            self.assertEqual(progress[0], ("waitingforstill", 1.0))
            self.assertIn(("waitingforstill", 0.0), progress)
            start = progress.index(("protocolstart", 0.0))
            self.assertEqual(progress[start:start + 2], [("protocolstart", 0.0), ("protocolstart", 0.0)])
            recorded = [value for status, value in progress if status == "protocolinprogress"]
            self.assertEqual(recorded, [50.0 * (i + 1) for i in range(len(recorded))])
            tail = [status for status, _ in progress[-5:]]
            self.assertEqual(tail, ["protocolcomplete", "computingstart", "computing", "computed", "notrunning"])

            results = rest[-1]
            self.assertEqual(results["Result"], "OK", results.get("Reason"))
            self.assertEqual(results["ID"], "cmj1")
            # The height goes with the square of the take-off velocity: 8 % is 4 % of the velocity,
            # which the subject's quiet-stance sway at the start of the jump moves by a few percent.
            height = results["Countermovement"]["h1_e"]
            self.assertAlmostEqual(height, 2.4 ** 2 / (2 * GRAVITY), delta=0.08 * 2.4 ** 2 / (2 * GRAVITY))
            data = os.path.join(self.server.data_folder, "cmj1.data")
            self.assertEqual(os.path.getsize(data), 4 * len(results["Channels"]) * results["Samples"])
            await client.close()
        run(scenario(), RUN_TIMEOUT)

    def test_sway_and_single_leg_landing(self):
        async def scenario():
            client = await Client.connect(self.server)
            self.plates.send("stepon mass=70")
            await client.live_status(lambda m: m["FZ"] > 600)
            await asyncio.sleep(1.0)  # the step-on takes 0.8 s; sway starts from quiet stance
            self.plates.send("sway")
            reply = await client.request({"Command": "BEGIN", "ID": "sway", "JumpType": "SWAY", "MaxSamples": 3000})
            self.assertEqual(reply["Result"], "OK", reply)
            messages = await client.receive_until(lambda m: m["Command"] == "RESULTS", 30)
            results = messages[-1]
            self.assertEqual(results["Result"], "OK", results.get("Reason"))
            self.assertEqual(len(results["Sway"]), 11)

            self.plates.send("stepoff")
            await client.live_status(lambda m: m["FZ"] < 50)
            await asyncio.sleep(0.1)
            reply = await client.request({"Command": "BEGIN", "ID": "landing", "JumpType": "SINGLELEGLANDING",
                                          "WeightKG": 70, "MaxMSOffPlate": 500})
            self.assertEqual(reply["Result"], "OK", reply)
            await client.receive_until(lambda m: m.get("Status") == "protocolinprogress", 10)
            self.plates.send("hop mass=70")
            await asyncio.sleep(3.0)
            self.plates.send("stepoff")
            messages = await client.receive_until(lambda m: m["Command"] == "RESULTS", 30)
            results = messages[-1]
            self.assertEqual(results["Result"], "OK", results.get("Reason"))
            for key in ("Rel_Fz", "Rel_Res_I", "TimeToStabilization", "TTS_ML", "TTS_AP"):
                self.assertIn(key, results)
            await client.close()
        run(scenario(), RUN_TIMEOUT)

    def test_results_queries_and_export(self):
        async def scenario():
            client = await Client.connect(self.server)
            self.plates.send("stepon mass=75")
            await client.live_status(lambda m: m["FZ"] > 700)
            await client.request({"Command": "BEGIN", "ID": "q", "JumpType": "RAW", "MaxSamples": 1000})
            await client.receive_until(lambda m: m["Command"] == "RESULTS", 30)

            reply = await client.request({"Command": "GETRESULTSLIST", "ID": "list"})
            self.assertEqual(reply["Result"], "OK")
            listing = await client.receive()
            self.assertEqual(listing["Command"], "RESULTSLIST")
            self.assertEqual([entry["ID"] for entry in listing["Results"]], ["q"])

            reply = await client.request({"Command": "GETRESULTS", "ID": "q", "IncludeForceData": True,
                                          "Downsample": 10})
            self.assertEqual(reply["Result"], "OK")
            results = await client.receive()
            self.assertEqual(results["Samples"], 100)
            self.assertEqual(len(results["FZ"]), 100)
            self.assertAlmostEqual(sum(results["FZ"]) / 100, 75 * GRAVITY, delta=30)
            with open(os.path.join(self.server.data_folder, "q.data.csv")) as export:
                lines = export.read().splitlines()
            self.assertEqual(lines[0], "FX,FY,FZ,MX,MY,MZ")
            self.assertEqual(len(lines), 101)

            # 2^32 + 10 is no 10: beyond the int range it means one averaged value per channel.
            await client.request({"Command": "GETRESULTS", "ID": "q", "IncludeForceData": True,
                                  "Downsample": 4294967306})
            results = await client.receive()
            self.assertEqual((results["Samples"], len(results["FZ"])), (1, 1))
            self.assertAlmostEqual(results["FZ"][0], 75 * GRAVITY, delta=30)

            reply = await client.request({"Command": "GETRESULTS", "ID": "missing"})
            self.assertEqual(reply["Reason"], "No test results for given id")
            await client.close()
        run(scenario(), RUN_TIMEOUT)

    def test_a_plate_lost_during_the_recording_fails_the_test_with_its_records(self):
        async def scenario():
            client = await Client.connect(self.server)
            self.plates.send("stepon mass=60")
            await client.live_status(lambda m: m["FZ"] > 500)
            reply = await client.request({"Command": "BEGIN", "ID": "lost plate", "JumpType": "RAW", "MaxSamples": 0})
            self.assertEqual(reply["Result"], "OK", reply)
            await client.receive_until(lambda m: m.get("Status") == "protocolinprogress"
                                       and m["SamplesCollected"] >= 300, 20)
            self.plates.send("unplug")
            messages = await client.receive_until(lambda m: m["Command"] == "RESULTS", 20)
            reason = [m for m in messages if m.get("Status") == "protocolcomplete"][0]["Reason"]
            self.assertRegex(reason, r"^The plates were lost during the recording \(device status -\d+\)$")
            self.assertEqual(statuses(messages)[-4:], [("computingstart", messages[-1]["Samples"]),
                                                       ("computing", 0), ("computed", 0), ("notrunning", 0)])
            results = messages[-1]
            self.assertEqual((results["Result"], results["Reason"]), ("FAIL", reason))
            self.assertIn('Recording of "lostplate" stopped: "%s"' % reason, self.server.output())
            reply = await client.request({"Command": "END", "ID": "lost plate"})
            self.assertEqual(reply["Reason"], "Test not started by this connection")

            # The records up to the loss are kept and readable: the subject standing.
            recorded = os.path.getsize(os.path.join(self.server.data_folder, "lostplate.data")) // 24
            self.assertGreaterEqual(recorded, 300)
            stored = await client.stored_results("lost plate")
            self.assertEqual((stored["Result"], stored["Reason"], stored["Samples"], len(stored["FZ"])),
                             ("FAIL", reason, recorded, recorded))
            self.assertAlmostEqual(stored["FZ"][-1], 60 * GRAVITY, delta=30)

            # The plate comes back, and the next test records on it.
            self.plates.send("replug")
            await client.live_status(lambda m: m["Connected"] and m["FZ"] > 500, timeout=30)
            reply = await client.begin({"Command": "BEGIN", "ID": "after", "JumpType": "RAW", "MaxSamples": 200})
            self.assertEqual(reply["Result"], "OK", reply)
            results = (await client.receive_until(lambda m: m["Command"] == "RESULTS", 20))[-1]
            self.assertEqual((results["Result"], results["Samples"]), ("OK", 200))
            await client.close()
        run(scenario(), RUN_TIMEOUT)

if __name__ == "__main__":
    unittest.main()
