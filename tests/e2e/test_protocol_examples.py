"""docs/protocol.md's examples, read from its text and run against the real server: what "YOUSENT"
echoes for each message of its table, and the order of the PROGRESS states for each way a test
goes, with the console line of an accepted BEGIN."""

import json
import os
import re
import unittest

from talvon_e2e import Client, ServerProcess, ServerTestCase, run, scenario_file

REFERENCE = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "protocol.md")

# A zeroed plate with a subject who stands from the start.
SCENARIO = """
[world]
clock = real

[plate]
offset = 0 0 0 0 0 0

[events]
0 stepon mass=75 duration=0.2
"""
RUN_TIMEOUT = 120


def reference():
    with open(REFERENCE, encoding="utf-8") as text:
        return text.read()


def table(marker):
    """The rows (first and second cell) of the table behind <!-- marker -->."""
    text = reference()
    start = text.index("<!-- %s -->" % marker)
    rows = []
    for line in text[start:].splitlines()[1:]:
        if not line.startswith("|"):
            if rows:
                break
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if set(cells[0]) <= set("-") or cells[0] == "message sent" or cells[0] == "test":
            continue
        rows.append((cells[0], cells[1]))
    if not rows:
        raise AssertionError("no table after <!-- %s -->" % marker)
    return rows


def unquoted(cell):
    return re.fullmatch(r"`(.*)`", cell).group(1)


def order_pattern(cell):
    """The states of an order cell as a regular expression over "state," texts."""
    parts = []
    for state in (item.strip() for item in cell.split(",")):
        if state.endswith("…"):
            parts.append("(?:%s,)*" % re.escape(state[:-1]))
        else:
            parts.append(re.escape(state) + ",")
    return re.compile("".join(parts))


class ProtocolExamplesTest(ServerTestCase):
    def setUp(self):
        self.server = ServerProcess(extra_config="AutostartStillnessSeconds=1\n",
                                    environment={"TALVON_SIM_SCENARIO": scenario_file(self, SCENARIO),
                                                 "TALVON_SIM_CONTROL": "simulator.sock"})

    def test_yousent_echoes_what_the_table_says(self):
        rows = table("yousent")

        async def session():
            client = await Client.connect(self.server)
            for sent, echoed in rows:
                reply = await client.request(unquoted(sent))
                self.assertEqual(reply["Result"], "FAIL", sent)
                self.assertEqual(reply["YOUSENT"], json.loads(unquoted(echoed)), sent)
            await client.close()
        run(session(), RUN_TIMEOUT)

    async def progress_of(self, client, how, number):
        """Runs a test the way the row names and returns its PROGRESS messages."""
        test_id = "t%d" % number
        raw = {"Command": "BEGIN", "ID": test_id, "JumpType": "RAW", "MaxSamples": 0}
        if how == 'ended by "MaxSamples"':
            request, then = dict(raw, MaxSamples=120), None
        elif how == "ended by END while recording":
            request, then = raw, ("protocolinprogress", "END")
        elif how == "ended by END while waiting for stillness":
            request, then = raw, ("", "END")
        elif how == 'SINGLELEGLANDING (no stillness wait), ended by "MaxSamples"':
            request, then = dict(raw, JumpType="SINGLELEGLANDING", WeightKG=75, MaxSamples=120), None
        elif how == "aborted while recording":
            request, then = raw, ("protocolinprogress", "ABORT")
        else:
            self.fail("a row the test does not know: " + how)
        reply = await client.begin(request)
        self.assertEqual(reply["Result"], "OK", reply)
        messages = []
        if then:
            state, command = then
            if state:
                messages += await client.receive_until(lambda m: m.get("Status") == state)
            await client.send({"Command": command, "ID": test_id})
        if how.startswith("aborted"):
            messages += await client.receive_until(lambda m: m.get("Status") == "notrunning")
        else:
            messages += await client.receive_until(lambda m: m["Command"] == "RESULTS", 30)
        return [m for m in messages if m["Command"] == "PROGRESS"]

    def test_progress_comes_in_the_orders_of_the_table(self):
        rows = table("progress orders")

        async def session():
            client = await Client.connect(self.server)
            await client.live_status(lambda m: m["WeightKG"] > 70)
            for number, (how, order) in enumerate(rows):
                progress = await self.progress_of(client, how, number)
                states = "".join(m["Status"] + "," for m in progress)
                self.assertRegex(states, "^" + order_pattern(order).pattern + "$", how)
                complete = [m["SamplesCollected"] for m in progress if m["Status"] == "protocolcomplete"]
                self.assertLessEqual(len(set(complete)), 1, "%s: %s" % (how, complete))
            await client.close()
        run(session(), RUN_TIMEOUT)
        # The console line of an accepted BEGIN, as the reference gives it.
        console = re.search(r"`(Starting [^`]* data collection)`", reference()).group(1)
        self.assertIn(console, self.server.output())


if __name__ == "__main__":
    unittest.main()
