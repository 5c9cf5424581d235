"""Command dispatch of the real server over WebSocket: ACK and FAIL replies, packet numbers, test
ownership between two clients, CLOSE and disconnects."""

import asyncio
import json
import os
import time
import unittest

import websockets

from talvon_e2e import Client, ServerTestCase, run


class CommandTest(ServerTestCase):
    def files(self):
        return sorted(os.listdir(self.server.data_folder))

    async def files_become(self, expected, wait=30.0):
        """The data folder's files once they are the expected ones, or as they are at the deadline."""
        deadline = time.monotonic() + wait
        while self.files() != expected and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        return self.files()

    def test_bad_requests_get_exact_failures(self):
        async def scenario():
            client = await Client.connect(self.server)
            reply = await client.request("this is no json")
            self.assertEqual(reply["PacketNum"], 1)
            self.assertEqual(reply["Result"], "FAIL")
            self.assertEqual(reply["Reason"], "Bad json input/missing command or id")
            self.assertEqual(reply["ID"], "")
            self.assertEqual(reply["YOUSENT"], "{}")
            self.assertIsInstance(reply["TimestampReceived"], int)
            self.assertIsInstance(reply["TimestampSent"], int)

            reply = await client.request({"Command": "GETCONFIG"})
            self.assertEqual(reply["PacketNum"], 2)
            self.assertEqual(reply["Reason"], "Bad json input/missing command or id")
            self.assertEqual(reply["YOUSENT"], {"Command": "GETCONFIG", "ID": None})

            reply = await client.request({"Command": "STATUS", "ID": "x"})
            self.assertEqual(reply["Reason"], "Unknown command")
            self.assertEqual(reply["YOUSENT"], {"Command": "STATUS", "ID": "x"})

            reply = await client.request({"Command": "STARTSTATUS", "ID": "x"})
            self.assertEqual(reply["Reason"], "Bad ResponseRate value")
            self.assertEqual(reply["YOUSENT"], {"Command": "STARTSTATUS", "ID": "x", "ResponseRate": None})

            # 2^32 + 1 would be a rate of 1 ms once narrowed to an int.
            reply = await client.request({"Command": "STARTSTATUS", "ID": "x", "ResponseRate": 4294967297})
            self.assertEqual((reply["Result"], reply["Reason"]), ("FAIL", "Bad ResponseRate value"))
            self.assertIsNone(await client.expect_silence(0.2))

            reply = await client.request({"Command": "GETRESULTS", "ID": "nothing"})
            self.assertEqual(reply["Reason"], "No test results for given id")
            self.assertEqual(reply["YOUSENT"], {"Command": "GETRESULTS", "ID": "nothing", "AllDataChannels": None,
                                                "Downsample": None, "IncludeForceData": None})
            await client.close()
        run(scenario())

    def test_a_huge_failed_request_is_echoed_and_logged_clipped(self):
        pad = 1000 * 1000  # just below the request bound
        request = json.dumps({"Command": "NOPE", "ID": "x", "Pad": "a" * pad}, separators=(",", ":"))

        async def scenario():
            client = await Client.connect(self.server)
            reply = await client.request(request)
            self.assertEqual((reply["Result"], reply["Reason"]), ("FAIL", "Unknown command"))
            # Echoed clipped: the command, the ID, the first KiB of the request and its length.
            echo = reply["YOUSENT"]
            self.assertEqual((echo["Command"], echo["ID"], echo["Length"]), ("NOPE", "x", len(request)))
            self.assertEqual(echo["Clipped"], request[:1024])
            await client.close()
        run(scenario())

        lines = [line for line in self.server.output().splitlines() if "Sending fail result" in line]
        self.assertEqual(len(lines), 1, lines[:1])
        self.assertLess(len(lines[0].encode()), 1100)
        # The server writes the keys in order: the command and ID come first, the padding is cut.
        self.assertIn('for input json: {"Command":"NOPE","ID":"x","Pad":"aaaa', lines[0])
        self.assertTrue(lines[0].endswith("... (%d bytes)" % len(request)), lines[0][-100:])

    def test_a_request_beyond_the_bound_closes_with_1009_and_aborts_the_test(self):
        async def scenario():
            client = await Client.connect(self.server)
            reply = await client.request({"Command": "BEGIN", "ID": "big", "JumpType": "RAW"})
            self.assertEqual(reply["Result"], "OK")
            await client.receive()  # waiting for the subject to stand still
            with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                await client.request({"Command": "NOPE", "ID": "x", "Pad": "a" * (1024 * 1024 + 1)})
                await client.receive()
            self.assertEqual(closed.exception.rcvd.code, 1009)
            other = await Client.connect(self.server)
            for _ in range(100):  # the aborted test's reset takes 30 ms
                reply = await other.request({"Command": "BEGIN", "ID": "next", "JumpType": "RAW"})
                if reply["Result"] == "OK":
                    break
                await asyncio.sleep(0.02)
            self.assertEqual(reply["Result"], "OK", reply)
            self.assertEqual(self.files(), ["next.info.recording"])
            await other.close()
        run(scenario())

    def test_ids_and_commands_are_normalised(self):
        async def scenario():
            client = await Client.connect(self.server)
            reply = await client.request({"Command": " begin ", "ID": 42, "JumpType": "raw"})
            self.assertEqual(reply["Result"], "OK", reply)
            self.assertEqual(reply["ID"], "42")
            self.assertEqual(reply["JumpType"], "RAW")
            self.assertEqual(reply["Input"], {"MaxMSOffPlate": 0, "MaxSamples": 300000})
            progress = await client.receive()
            self.assertEqual(progress["Command"], "PROGRESS")
            self.assertEqual(progress["Status"], "waitingforstill")
            self.assertEqual(progress["ID"], "42")
            reply = await client.request({"Command": "abort", "ID": " t1 "})
            self.assertEqual((reply["Result"], reply["ID"]), ("OK", "t1"))
            await client.close()
        run(scenario())

    def test_a_test_belongs_to_the_client_that_began_it(self):
        async def scenario():
            a = await Client.connect(self.server)
            b = await Client.connect(self.server)
            reply = await a.request({"Command": "BEGIN", "ID": "Run 1", "JumpType": "RAW"})
            self.assertEqual(reply["Result"], "OK")
            await a.receive()  # waiting for the subject to stand still
            self.assertEqual(self.files(), ["Run1.info.recording"])  # stored once complete

            reply = await b.request({"Command": "BEGIN", "ID": "other", "JumpType": "RAW"})
            self.assertEqual(reply["Reason"], "Test already running")
            for command in ("END", "ABORT"):
                reply = await b.request({"Command": command, "ID": "Run 1"})
                self.assertEqual(reply["Reason"], "Test not started by this connection")

            reply = await a.request({"Command": "ABORT", "ID": "Run 1"})
            self.assertEqual(reply["Result"], "OK")
            aborted = await a.receive()
            idle = await a.receive()
            self.assertEqual((aborted["Status"], idle["Status"]), ("aborted", "notrunning"))
            # The recording's writer deletes it a moment after the abort is reported.
            self.assertEqual(await self.files_become([]), [])
            self.assertIsNone(await b.expect_silence(0.2))

            # The owner's disconnect aborts its test.
            reply = await b.begin({"Command": "BEGIN", "ID": "b1", "JumpType": "RAW"}, 30.0)
            self.assertEqual(reply["Result"], "OK")
            await b.close()
            self.assertEqual(await self.files_become([]), [])
            reply = await a.begin({"Command": "BEGIN", "ID": "a2", "JumpType": "RAW"}, 30.0)
            self.assertEqual(reply["Result"], "OK")
            await a.close()
        run(scenario())

    def test_close_answers_then_reports_the_abort_then_closes(self):
        async def scenario():
            client = await Client.connect(self.server)
            await client.request({"Command": "BEGIN", "ID": "c", "JumpType": "RAW"})
            await client.receive()
            reply = await client.request({"Command": "CLOSE", "ID": "c"})
            self.assertEqual((reply["Command"], reply["Result"]), ("ACK", "OK"))
            statuses = [(await client.receive())["Status"] for _ in range(2)]
            self.assertEqual(statuses, ["aborted", "notrunning"])
            with self.assertRaises(Exception):
                await client.receive(timeout=5)
            self.assertTrue(client.connection.closed)
        run(scenario())

    def test_binary_requests_and_packet_numbers(self):
        async def scenario():
            client = await Client.connect(self.server)
            reply = await client.request(b'{"Command":"GETCONFIG","ID":"bin"}\x00trailing bytes')
            self.assertEqual((reply["Result"], reply["PacketNum"]), ("OK", 1))
            config = await client.receive()
            self.assertEqual(config["Command"], "CONFIG")
            self.assertEqual(config["PacketNum"], 2)
            self.assertEqual(config["ServerPort"], self.server.port)
            self.assertNotIn("Result", config)
            await client.close()
        run(scenario())


if __name__ == "__main__":
    unittest.main()
