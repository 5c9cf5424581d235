"""The README's recipes, one per test type, run as a newcomer runs them: the recipes scenario of
the simulated plates, tools/sim-control for the subject, and a WebSocket client for the requests.
Each must give physically sound results."""

import asyncio
import math
import os
import subprocess
import unittest

from talvon_e2e import Client, ServerProcess, ServerTestCase, run

GRAVITY = 9.80665
MASS = 75.0  # the recipes scenario's subject
REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCENARIO = os.path.join(REPOSITORY, "platform", "d2xx", "scenarios", "recipes.ini")
SIM_CONTROL = os.path.join(REPOSITORY, "tools", "sim-control")

# A recipe takes a few seconds of stillness wait and recording on the real clock.
RUN_TIMEOUT = 120


class RecipeTest(ServerTestCase):
    def setUp(self):
        self.server = ServerProcess(environment={"TALVON_SIM_SCENARIO": SCENARIO,
                                                 "TALVON_SIM_CONTROL": "simulator.sock"})

    def sim_control(self, command, check=True):
        """tools/sim-control as the README uses it; returns its exit code."""
        environment = dict(os.environ, TALVON_ROOT=self.server.root)
        done = subprocess.run([SIM_CONTROL] + command.split(), env=environment, capture_output=True, text=True,
                              timeout=10)
        if check:
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.returncode

    async def step_off_once_settled(self):
        """stepoff, which the simulated subject refuses until a landing has settled."""
        for _ in range(50):
            if self.sim_control("stepoff", check=False) == 0:
                return
            await asyncio.sleep(0.1)
        raise AssertionError("the landing never settled")

    async def standing_subject(self, client):
        # The scenario's subject steps on at 6 s; the step takes 0.8 s.
        await client.live_status(lambda m: m["WeightKG"] > MASS - 1)
        await asyncio.sleep(0.5)

    async def results_of(self, client, request, timeout=40):
        reply = await client.request(request)
        self.assertEqual(reply["Result"], "OK", reply)
        results = (await client.receive_until(lambda m: m["Command"] == "RESULTS", timeout))[-1]
        self.assertEqual(results["Result"], "OK", results.get("Reason"))
        return results

    def test_raw(self):
        async def recipe():
            client = await Client.connect(self.server)
            await self.standing_subject(client)
            results = await self.results_of(client, {"Command": "BEGIN", "ID": "raw1", "JumpType": "RAW",
                                                     "MaxSamples": 2000})
            self.assertEqual(results["Samples"], 2000)
            # Zeroed while empty, so the plate weighs the subject alone.
            self.assertAlmostEqual(results["WeightKG"], MASS, delta=0.2)
            await client.close()
        run(recipe(), RUN_TIMEOUT)

    def test_sway(self):
        async def recipe():
            client = await Client.connect(self.server)
            await self.standing_subject(client)
            self.sim_control("sway")
            results = await self.results_of(client, {"Command": "BEGIN", "ID": "sway1", "JumpType": "SWAY",
                                                     "MaxSamples": 10000})
            sway = results["Sway"]
            self.assertAlmostEqual(sway["AverageFZ"], MASS * GRAVITY, delta=0.003 * MASS * GRAVITY)
            # The centre of pressure follows 15 mm sin(2 pi 0.35 t) across and 10 mm sin(2 pi 0.25 t)
            # along: mean speeds of 4 a f, in m/s (millimetres per sample), with the stance's own sway.
            self.assertAlmostEqual(sway["MLVelocityMs"], 4 * 0.015 * 0.35, delta=0.25 * 4 * 0.015 * 0.35)
            self.assertAlmostEqual(sway["APVelocityMs"], 4 * 0.010 * 0.25, delta=0.25 * 4 * 0.010 * 0.25)
            await client.close()
        run(recipe(), RUN_TIMEOUT)

    def test_countermovement(self):
        async def recipe():
            client = await Client.connect(self.server)
            await self.standing_subject(client)
            reply = await client.request({"Command": "BEGIN", "ID": "cmj1", "JumpType": "COUNTERMOVEMENT"})
            self.assertEqual(reply["Result"], "OK", reply)
            await client.receive_until(lambda m: m.get("Status") == "protocolinprogress", 20)
            await asyncio.sleep(1.0)
            self.sim_control("jump velocity=2.4")
            await asyncio.sleep(3.0)
            # PROGRESS messages of the recording may come before END's ACK.
            await client.send({"Command": "END", "ID": "cmj1"})
            messages = await client.receive_until(lambda m: m["Command"] == "RESULTS", 30)
            self.assertEqual([m["Result"] for m in messages if m["Command"] == "ACK"], ["OK"])
            results = messages[-1]
            self.assertEqual(results["Result"], "OK", results.get("Reason"))
            # The analysis' own body weight, from the stance before the jump.
            self.assertAlmostEqual(results["WeightKG"], MASS, delta=0.2)
            jump = results["Countermovement"]
            rise = 2.4 ** 2 / (2 * GRAVITY)
            self.assertAlmostEqual(jump["h1_e"], rise, delta=0.08 * rise)
            # The highest point is in inches: at least the rise after take-off, and at most a metre.
            self.assertGreater(jump["hzm"] * 0.0254, 0.9 * rise)
            self.assertLess(jump["hzm"] * 0.0254, 1.0)
            await client.close()
        run(recipe(), RUN_TIMEOUT)

    def test_single_leg_landing(self):
        async def recipe():
            client = await Client.connect(self.server)
            await self.standing_subject(client)
            self.sim_control("stepoff")
            await asyncio.sleep(1.0)  # the step off takes 0.8 s
            await client.live_status(lambda m: m["FZ"] < 40)
            request = {"Command": "BEGIN", "ID": "landing1", "JumpType": "SINGLELEGLANDING", "WeightKG": MASS}
            reply = await client.request(request)
            self.assertEqual(reply["Result"], "OK", reply)
            self.assertEqual(reply["Input"]["MaxMSOffPlate"], 500)
            await client.receive_until(lambda m: m.get("Status") == "protocolinprogress", 10)
            self.sim_control("hop mass=%g" % MASS)
            await asyncio.sleep(3.0)
            await self.step_off_once_settled()
            results = (await client.receive_until(lambda m: m["Command"] == "RESULTS", 30))[-1]
            self.assertEqual(results["Result"], "OK", results.get("Reason"))
            # A landing at 1.5 m/s peaks well above body weight and settles within the recording.
            self.assertGreater(results["Rel_Fz"], 1.5)
            self.assertLess(results["Rel_Fz"], 10)
            self.assertGreater(results["TimeToStabilization"], 0)
            self.assertLess(results["TimeToStabilization"], 3)
            self.assertAlmostEqual(results["RVTTS"], math.hypot(results["TTS_ML"], results["TTS_AP"]), places=9)
            # The stored weight is the plate's at the end: the subject has stepped off.
            self.assertAlmostEqual(results["WeightKG"], 0, delta=1)
            self.assertEqual(results["Input"]["WeightKG"], MASS)
            await client.close()
        run(recipe(), RUN_TIMEOUT)


if __name__ == "__main__":
    unittest.main()
