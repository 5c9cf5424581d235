"""The README's demo windows and its sample session, read from its text: each window is run at its
first and its last second on a demo server of its own (all at once, in the demo's first cycle),
and the sample session is typed into tools/talvon-client. The results must be those the README
states."""

import asyncio
import os
import re
import unittest

import readme_text
from talvon_e2e import Client, ServerProcess, ServerTestCase, SimControl, run, strict_json
from test_recipes import SCENARIO

CLIENT = os.path.join(readme_text.REPOSITORY, "tools", "talvon-client")
# The demo's windows end before its first cycle does (30 s).
DEMO_TIMEOUT = 60
SESSION_TIMEOUT = 60


def plate_time(plates):
    """The simulated plates' clock, which the demo's timeline follows, in seconds."""
    return float(re.match(r"OK t=(\S+)", plates.send("time")).group(1))


class DemoWindowTest(unittest.TestCase):
    def setUp(self):
        self.windows = readme_text.demo_windows()
        self.assertEqual([window.name for window in self.windows], ["RAW", "COUNTERMOVEMENT", "SWAY"])
        # The earliest BEGINs on the servers started last, so that every server is in time.
        self.runs = sorted(((window, second) for window in self.windows for second in (window.first, window.last)),
                           key=lambda run: -run[1])
        self.servers = []
        for _ in self.runs:
            self.servers.append(ServerProcess(environment={"TALVON_SIM_CONTROL": "simulator.sock"}))

    def tearDown(self):
        self.assertEqual([server.stop() for server in self.servers], [0] * len(self.servers))

    async def at(self, plates, second):
        await asyncio.sleep(max(0.0, second - plate_time(plates)))

    async def results(self, server, window, second):
        """BEGIN at that second of the first cycle (END at the window's), and the RESULTS."""
        plates = SimControl(server)
        client = await Client.connect(server)
        self.assertLess(plate_time(plates), second, "the server started too late for the window")
        await self.at(plates, second)
        test_id = "%s-at-%g" % (window.name, second)
        reply = await client.request(dict(window.keys, Command="BEGIN", ID=test_id, JumpType=window.name))
        self.assertEqual(reply["Result"], "OK", reply)
        if window.end is not None:
            await self.at(plates, window.end)
            await client.send({"Command": "END", "ID": test_id})
        results = (await client.receive_until(lambda m: m["Command"] == "RESULTS", DEMO_TIMEOUT))[-1]
        self.assertLess(plate_time(plates), 30, "the window ran into the next cycle")
        await client.close()
        return results

    def check(self, window, second, results):
        what = "%s begun at %g s: %s" % (window.name, second, results.get("Reason"))
        self.assertEqual(results["Result"], "OK", what)
        weight, within = readme_text.first_cycle_weight()
        self.assertAlmostEqual(results["WeightKG"], weight, delta=within, msg=what)
        if "MaxSamples" in window.keys:
            self.assertEqual(results["Samples"], window.keys["MaxSamples"], what)
        stated = list(window.claims)
        if "as in the SWAY recipe" in window.body:
            sway = dict(readme_text.recipes())["SWAY"]
            stated += [claim for kind, value in sway if kind == "results" for claim in value
                       if claim.key.endswith("VelocityMs")]
        self.assertEqual(readme_text.failed_claims(results, stated), [], what)

    def test_each_window_from_its_first_to_its_last_second(self):
        async def windows():
            return await asyncio.gather(*(self.results(server, window, second)
                                          for server, (window, second) in zip(self.servers, self.runs)))
        for (window, second), results in zip(self.runs, run(windows(), DEMO_TIMEOUT)):
            self.check(window, second, results)


class SampleSessionTest(ServerTestCase):
    def setUp(self):
        self.server = ServerProcess(environment={"TALVON_SIM_SCENARIO": SCENARIO,
                                                 "TALVON_SIM_CONTROL": "simulator.sock"})

    async def typed_into_the_client(self, command, typed):
        """The lines the client prints for the lines typed, up to RESULTS; it must end cleanly."""
        self.assertEqual(command, "tools/talvon-client")
        # The client finds the server as it finds tools/run-server's: from the root's Config.ini.
        # Python without its site packages (python3-websockets among them), as after
        # tools/run-server alone.
        client = await asyncio.create_subprocess_exec(
            "/usr/bin/python3", "-S", CLIENT, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            env=dict(os.environ, TALVON_ROOT=self.server.root))
        for line in typed:
            client.stdin.write((line + "\n").encode())
        await client.stdin.drain()
        printed = []
        while not printed or '"Command": "RESULTS"' not in printed[-1]:
            line = await asyncio.wait_for(client.stdout.readline(), SESSION_TIMEOUT)
            self.assertTrue(line, "the client ended early after:\n" + "\n".join(printed))
            printed.append(line.decode().rstrip("\n"))
        client.stdin.close()
        self.assertEqual(await asyncio.wait_for(client.wait(), 10), 0)
        return [strict_json(line) for line in printed]

    def check_order(self, received, printed):
        """Each "<" line in turn: a message that matches it, or the PROGRESS states it names."""
        position = 0

        def next_match(predicate, what):
            nonlocal position
            for index in range(position, len(printed)):
                if predicate(printed[index]):
                    position = index + 1
                    return printed[index]
            self.fail("no %s after message %d of:\n%s" % (what, position, "\n".join(map(str, printed))))

        for line in received:
            if line.startswith("{"):
                pattern = readme_text.shown(line)
                next_match(lambda m: readme_text.matches(pattern, m), line)
                continue
            for state, rest in re.findall(r'"(\w+)"([^"]*)', line):
                progress = next_match(lambda m: m["Command"] == "PROGRESS" and m["Status"] == state, state)
                every = re.search(r"every (\d+) samples", rest)
                if every:
                    count = int(every.group(1))
                    recorded = [m["SamplesCollected"] for m in printed if m.get("Status") == state]
                    self.assertEqual(recorded, [count * (i + 1) for i in range(len(recorded))])
                countdown = [float(number) for number in re.findall(r"\d+\.\d", rest)]
                if countdown:
                    shown = [m["TimeRemainSec"] for m in printed if m.get("Status") == state]
                    self.assertEqual([number for number in countdown if number not in shown], [], shown)
                self.assertTrue(progress)

    def test_the_sample_session_through_the_example_client(self):
        command, typed, received = readme_text.sample_session()
        self.assertTrue(typed and received)

        async def session():
            # "once the subject stands": the recipes' subject steps on at 6 s.
            mass = readme_text.standing_weight()
            client = await Client.connect(self.server)
            await client.live_status(lambda m: abs(m["WeightKG"] - mass) <= readme_text.ABOUT * mass)
            await client.close()
            await asyncio.sleep(1.0)  # the step on takes 0.8 s
            return await self.typed_into_the_client(command, typed)
        printed = run(session(), SESSION_TIMEOUT)
        self.check_order(received, printed)


if __name__ == "__main__":
    unittest.main()
