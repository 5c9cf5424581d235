"""The README's recipes, read from its text and run as a newcomer runs them: in the README's order
on one server with the recipes scenario of the simulated plates, tools/sim-control for the
subject, and a WebSocket client for the requests. Each must give the results the text states."""

import asyncio
import os
import subprocess
import time
import unittest

import readme_text
from talvon_e2e import Client, ServerProcess, ServerTestCase, run

SCENARIO = os.path.join(readme_text.REPOSITORY, "platform", "d2xx", "scenarios", "recipes.ini")
SIM_CONTROL = os.path.join(readme_text.REPOSITORY, "tools", "sim-control")
# Four recipes of a few seconds of stillness wait and recording each, on the real clock.
RUN_TIMEOUT = 180
STEP_TIMEOUT = 40


class Transcript:
    """Every message of one client, searched in order from the last one a step waited for."""

    def __init__(self, client):
        self.client = client
        self.messages = []
        self.next = 0

    async def wait_for(self, predicate, what, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        index = self.next
        while True:
            while index < len(self.messages):
                if predicate(self.messages[index]):
                    self.next = index + 1
                    return self.messages[index]
                index += 1
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("waited %g s for %s" % (timeout, what))
            try:
                self.messages.append(await self.client.receive(remaining))
            except asyncio.TimeoutError:
                raise AssertionError("waited %g s for %s" % (timeout, what)) from None

    async def request(self, request):
        await self.client.send(request)
        return await self.wait_for(lambda m: m["Command"] == "ACK" and m["ID"] == request["ID"],
                                   "the ACK of %s" % request)

    async def status(self, predicate, what):
        await self.request({"Command": "STARTSTATUS", "ID": "live", "ResponseRate": 50})
        status = await self.wait_for(lambda m: m["Command"] == "STATUS" and predicate(m), what)
        await self.request({"Command": "STOPSTATUS", "ID": "live"})
        return status


class RecipeTest(ServerTestCase):
    def setUp(self):
        self.server = ServerProcess(environment={"TALVON_SIM_SCENARIO": SCENARIO,
                                                 "TALVON_SIM_CONTROL": "simulator.sock"})

    def sim_control(self, arguments):
        """tools/sim-control as the README uses it; True when the subject did it."""
        environment = dict(os.environ, TALVON_ROOT=self.server.root)
        done = subprocess.run([SIM_CONTROL] + arguments, env=environment, capture_output=True, text=True,
                              timeout=10)
        return done.returncode == 0

    async def step(self, transcript, kind, value, begun):
        if kind == "control":
            self.assertTrue(self.sim_control(value), value)
        elif kind == "retry":
            # Refused while the subject is busy (a landing that settles): the README says to try again.
            deadline = time.monotonic() + 10
            while not self.sim_control(value):
                self.assertLess(time.monotonic(), deadline, "%s is refused for good" % value)
                await asyncio.sleep(0.1)
        elif kind == "request":
            reply = await transcript.request(value)
            self.assertEqual(reply["Result"], "OK", reply)
        elif kind == "stands":
            mass = float(value)
            await transcript.status(lambda m: abs(m["WeightKG"] - mass) <= readme_text.ABOUT * mass,
                                    "the subject to stand")
        elif kind == "progress":
            await transcript.wait_for(lambda m: m["Command"] == "PROGRESS" and m["Status"] == value,
                                      'PROGRESS "%s"' % value)
        elif kind == "wait":
            await asyncio.sleep(value)
        elif kind == "results":
            results = await transcript.wait_for(lambda m: m["Command"] == "RESULTS" and m["ID"] == begun,
                                                "the RESULTS of " + begun)
            self.assertEqual(results["Result"], "OK", results.get("Reason"))
            self.assertTrue(value, "the README states no result")
            self.assertEqual(readme_text.failed_claims(results, value), [])
        else:
            self.fail("a step the test does not know: %s" % kind)

    def test_the_recipes_in_the_readmes_order_on_one_server(self):
        recipes = readme_text.recipes()
        self.assertEqual([name for name, _ in recipes], ["RAW", "SWAY", "COUNTERMOVEMENT", "SINGLELEGLANDING"])

        async def session():
            transcript = Transcript(await Client.connect(self.server))
            for name, steps in recipes:
                begun = None
                for kind, value in steps:
                    if kind == "request" and value["Command"] == "BEGIN":
                        begun = value["ID"]
                    try:
                        await self.step(transcript, kind, value, begun)
                    except AssertionError as error:
                        raise AssertionError("the %s recipe, at %s %s: %s" % (name, kind, value, error)) from None
            await transcript.client.close()
        run(session(), RUN_TIMEOUT)


if __name__ == "__main__":
    unittest.main()
