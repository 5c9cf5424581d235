"""The protocol reference, docs/protocol.md, against the real server: every request of the
reference is sent with every field it lists, each refusal that a client can cause is caused, and
every message that comes back must have the keys the reference marks "always" and no key that it
does not list."""

import asyncio
import json
import os
import re
import unittest

from talvon_e2e import Client, ServerProcess, ServerTestCase, SimControl, run, scenario_file

REFERENCE = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "protocol.md")

SCENARIO = """
[world]
clock = real
seed = 3

[plate]
serial = TP000101
offset = 0 0 0 0 0 0
"""

MASS = 75
RUN_TIMEOUT = 240
TYPE_NAMES = {"RAW": "RAW", "Sway": "SWAY", "Countermovement": "COUNTERMOVEMENT",
              "SingleLegLanding": "SINGLELEGLANDING"}


class Table:
    def __init__(self):
        self.rows = []  # (key, last column)

    @property
    def keys(self):
        return {key for key, _ in self.rows}

    @property
    def always(self):
        return {key for key, presence in self.rows if presence == "always"}


def read_reference():
    """The tables behind each <!-- keys: NAME --> marker, and the refusals table."""
    tables = {}
    refusals = {}
    current = None
    with open(REFERENCE, encoding="utf-8") as reference:
        for line in reference:
            marker = re.match(r"<!-- keys: (.+) -->", line)
            if marker:
                current = tables.setdefault(marker.group(1), Table())
                continue
            if line.startswith("<!-- refusals -->"):
                current = refusals
                continue
            if not line.startswith("|"):
                if line.strip():
                    current = None
                continue
            if current is None:
                continue
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if current is refusals:
                if cells[0] not in ('"Reason"', "---"):
                    refusals[cells[0]] = "not reachable by a client" not in cells[-1]
                continue
            key = re.match(r"`([^`]+)`", line[1:].strip())
            if key:
                current.rows.append((key.group(1), cells[-1]))
    return tables, refusals


TABLES, REFUSALS = read_reference()


class ReferenceClient(Client):
    """Remembers each request by its ID, so that each reply is checked against its own table."""

    def __init__(self, connection, test):
        super().__init__(connection)
        self.test = test
        self.requests = {}
        self.begins = {}  # by the ID that names the test's files

    @classmethod
    async def open(cls, server, test):
        plain = await Client.connect(server)
        return cls(plain.connection, test)

    async def send(self, message):
        if isinstance(message, dict):
            self.test.sent(message)
            self.requests[str(message["ID"]).strip()] = message
            if message["Command"] == "BEGIN":
                self.begins[re.sub(r"[ ,:;&*?~%/\\]", "", message["ID"])] = message
        await super().send(message)

    async def receive(self, timeout=10.0):
        message = await super().receive(timeout)
        self.test.check(message, self)
        return message

    async def request(self, message):
        """Sends a request and returns its ACK, checking what comes before it."""
        await self.send(message)
        key = str(message["ID"]).strip() if isinstance(message, dict) else ""
        return (await self.receive_until(lambda m: m["Command"] == "ACK" and m["ID"] == key))[-1]


class ProtocolReferenceTest(ServerTestCase):
    def setUp(self):
        self.server = ServerProcess(extra_config="AutostartStillnessSeconds=1\n",
                                    environment={"TALVON_SIM_SCENARIO": scenario_file(self, SCENARIO),
                                                 "TALVON_SIM_CONTROL": "simulator.sock"})
        self.plates = SimControl(self.server)
        self.fields_sent = {}
        self.reasons_seen = set()
        self.messages_seen = set()

    # What was sent and what came back.

    def sent(self, request):
        command = str(request["Command"]).strip().upper()
        if "request " + command not in TABLES:
            return  # sent to be refused
        self.fields_sent.setdefault(command, set()).update(request)

    def check_keys(self, message, name, extra=()):
        table = TABLES.get(name)
        self.assertIsNotNone(table, "docs/protocol.md has no table %r" % name)
        keys = set(message)
        self.assertLessEqual(table.always, keys, "%s lacks keys the reference says are always there" % name)
        self.assertLessEqual(keys, table.keys | set(extra), "%s has keys the reference does not list" % name)
        self.messages_seen.add(name)

    def check(self, message, client):
        command = message["Command"]
        if command == "ACK":
            request = client.requests.get(message["ID"], {})
            if message["Result"] == "FAIL":
                self.check_keys(message, "ACK FAIL")
                self.assertIn(message["Reason"], REFUSALS, "a refusal that docs/protocol.md does not list")
                self.reasons_seen.add(message["Reason"])
            elif str(request.get("Command", "")).strip().upper() == "BEGIN":
                self.check_keys(message, "ACK of BEGIN")
                self.check_keys(message["Input"], "Input " + message["JumpType"])
            else:
                self.check_keys(message, "ACK")
        elif command == "RESULTSLIST":
            self.check_keys(message, "RESULTSLIST")
            for entry in message["Results"]:
                self.check_keys(entry, "RESULTSLIST entry")
        elif command == "RESULTS":
            self.check_results(message, client.begins[message["ID"]])
        else:
            self.check_keys(message, command)

    def check_results(self, message, begin):
        test_type = TYPE_NAMES[message["JumpType"]]
        own = TABLES["RESULTS " + test_type]
        self.check_keys(message, "RESULTS", extra=set(begin) - {"Command"} | own.keys)
        self.check_keys({key: message[key] for key in own.keys if key in message}, "RESULTS " + test_type)
        self.check_keys(message["Input"], "Input " + test_type)
        for nested in ("Sway", "Countermovement"):
            if nested in message:
                self.check_keys(message[nested], nested)

    # The session.

    async def results(self, client, request):
        ack = await (client.begin(request) if request["Command"] == "BEGIN" else client.request(request))
        self.assertEqual(ack["Result"], "OK", ack)
        return (await client.receive_until(lambda m: m["Command"] == "RESULTS", 40))[-1]

    async def until_plate(self, client, predicate):
        await client.request({"Command": "STARTSTATUS", "ID": "live", "ResponseRate": 50})
        await client.receive_until(lambda m: m["Command"] == "STATUS" and predicate(m), 20)
        await client.request({"Command": "STOPSTATUS", "ID": "live-stop"})

    async def step_off_once_settled(self):
        """stepoff, which the simulated subject refuses until a landing has settled."""
        for _ in range(50):
            try:
                return self.plates.send("stepoff")
            except RuntimeError:
                await asyncio.sleep(0.1)
        raise AssertionError("the landing never settled")

    async def refusals(self, client):
        await client.request("not json")
        await client.request({"Command": "SOMETHING", "ID": "unknown"})
        await client.request({"Command": "STARTSTATUS", "ID": "bad-rate", "ResponseRate": 0})
        for request in ({"JumpType": "JUMPING"},
                        {"JumpType": "RAW", "ID": "...."},
                        {"JumpType": "RAW", "ID": "a\u0001b"},
                        {"JumpType": "RAW", "ID": "x" * 300},
                        {"JumpType": "RAW", "MaxSamples": 1e10},
                        {"JumpType": "RAW", "MaxMSOffPlate": 1e10},
                        {"JumpType": "SINGLELEGLANDING"}):
            await client.request(dict({"Command": "BEGIN", "ID": "refused"}, **request))
        await client.request({"Command": "END", "ID": "no-test"})
        await client.request({"Command": "ABORT", "ID": "no-test-either"})
        await client.request({"Command": "GETRESULTS", "ID": "missing"})

    def test_every_request_and_reply_against_the_reference(self):
        async def session():
            client = await ReferenceClient.open(self.server, self)
            other = await ReferenceClient.open(self.server, self)
            await self.refusals(client)
            await client.request({"Command": "GETCONFIG", "ID": "config"})
            await client.receive_until(lambda m: m["Command"] == "CONFIG")
            # The values in force: nothing changes, and the plate is not zeroed under the subject.
            await client.request({"Command": "CONFIG", "ID": "config-same", "AutostartStillnessLevel": 25,
                              "AutostartStillnessSeconds": 1, "KeepResultsAge": 7, "ServerPort": self.server.port,
                              "AutoZero": True, "ZeroNow": False})

            # END while waiting for a subject: a failed test.
            await client.request({"Command": "BEGIN", "ID": "empty", "JumpType": "RAW"})
            results = await self.results(client, {"Command": "END", "ID": "empty-end"})
            self.assertEqual(results["Reason"], "No data collected")

            self.plates.send("stepon mass=%d" % MASS)
            await self.until_plate(client, lambda m: m["WeightKG"] > MASS - 1)
            await asyncio.sleep(0.5)
            raw = {"Command": "BEGIN", "ID": "raw 1", "JumpType": "RAW", "MaxSamples": 200, "MaxMSOffPlate": 0,
                   "Subject": "A. N. Other"}
            ack = await client.begin(raw)
            self.assertEqual(ack["Result"], "OK", ack)
            await other.request({"Command": "BEGIN", "ID": "second", "JumpType": "RAW"})
            await client.receive_until(lambda m: m["Command"] == "RESULTS", 30)
            await client.request({"Command": "GETRESULTS", "ID": "raw 1", "IncludeForceData": True, "Downsample": 10})
            forces = await client.receive_until(lambda m: m["Command"] == "RESULTS")
            self.assertEqual(forces[-1]["Samples"], 20)
            await client.request({"Command": "GETRESULTS", "ID": "raw1", "IncludeForceData": True,
                              "AllDataChannels": True})
            await client.receive_until(lambda m: m["Command"] == "RESULTS")

            sway = await self.results(client, {"Command": "BEGIN", "ID": "sway", "JumpType": "SWAY",
                                               "MaxSamples": 1000})
            self.assertEqual(sway["Result"], "OK", sway.get("Reason"))

            ack = await client.begin({"Command": "BEGIN", "ID": "cmj", "JumpType": "COUNTERMOVEMENT",
                                      "MinForceThreshold": 15})
            self.assertEqual(ack["Result"], "OK", ack)
            await client.receive_until(lambda m: m.get("Status") == "protocolinprogress", 20)
            await asyncio.sleep(0.5)
            self.plates.send("jump velocity=2.4")
            await asyncio.sleep(2.5)
            cmj = await self.results(client, {"Command": "END", "ID": "cmj-end"})
            self.assertEqual(cmj["Result"], "OK", cmj.get("Reason"))

            ack = await client.begin({"Command": "BEGIN", "ID": "aborted", "JumpType": "RAW", "MaxSamples": 0})
            self.assertEqual(ack["Result"], "OK", ack)
            await client.request({"Command": "ABORT", "ID": "abort"})
            await client.receive_until(lambda m: m.get("Status") == "notrunning")

            await self.step_off_once_settled()
            await asyncio.sleep(1.0)  # the step off takes 0.8 s
            await self.until_plate(client, lambda m: m["FZ"] < 40)
            ack = await client.begin({"Command": "BEGIN", "ID": "landing", "JumpType": "SINGLELEGLANDING",
                                      "WeightKG": MASS, "MinForceThreshold": 15, "RequiredStabilityDuration": 200,
                                      "MaxMSOffPlate": 500})
            self.assertEqual(ack["Result"], "OK", ack)
            await client.receive_until(lambda m: m.get("Status") == "protocolinprogress", 10)
            self.plates.send("hop mass=%d" % MASS)
            await asyncio.sleep(2.5)
            await self.step_off_once_settled()
            landing = (await client.receive_until(lambda m: m["Command"] == "RESULTS", 30))[-1]
            self.assertEqual(landing["Result"], "OK", landing.get("Reason"))

            await client.request({"Command": "GETRESULTSLIST", "ID": "list"})
            await client.receive_until(lambda m: m["Command"] == "RESULTSLIST")
            await other.request({"Command": "CLOSE", "ID": "bye"})
            await client.close()

        run(session(), RUN_TIMEOUT)

        requests = {name.split(" ", 1)[1]: table for name, table in TABLES.items() if name.startswith("request ")}
        self.assertEqual(set(self.fields_sent), set(requests), "requests sent and requests in the reference differ")
        for command, table in requests.items():
            self.assertLessEqual(table.keys, self.fields_sent[command], "fields of %s never sent" % command)
        reachable = {reason for reason, client_can in REFUSALS.items() if client_can}
        self.assertEqual(self.reasons_seen, reachable)
        replies = {name for name in TABLES if not name.startswith("request ")}
        self.assertEqual(self.messages_seen, replies, "tables of the reference that no reply matched")


if __name__ == "__main__":
    unittest.main()
