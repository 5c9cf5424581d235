"""The STATUS stream: its period, its ID and how it stops."""

import time
import unittest

from talvon_e2e import Client, ServerTestCase, run


class StatusTest(ServerTestCase):
    def test_stream_period_id_and_stop(self):
        async def scenario():
            client = await Client.connect(self.server)
            started = time.monotonic()
            reply = await client.request({"Command": "STARTSTATUS", "ID": "s1", "ResponseRate": 100})
            self.assertEqual(reply["Result"], "OK")
            first = await client.receive()
            self.assertGreaterEqual(time.monotonic() - started, 0.09)
            self.assertEqual((first["Command"], first["ID"], first["Status"]), ("STATUS", "s1", "notrunning"))
            self.assertNotIn("JumpType", first)
            self.assertNotIn("SamplesCollected", first)
            for key in ("Connected", "WeightKG", "FX", "FY", "FZ", "MX", "MY", "MZ", "COPx", "COPy", "Timestamp",
                        "PacketNum"):
                self.assertIn(key, first)

            # About ten a second by the server's own clock, which a slow client does not change: a
            # timer never fires early, and a busy machine delays it somewhat.
            stamps = [first["Timestamp"]]
            for _ in range(10):
                message = await client.receive()
                self.assertEqual(message["Command"], "STATUS")
                stamps.append(message["Timestamp"])
            period = (stamps[-1] - stamps[0]) / (len(stamps) - 1)
            self.assertTrue(90 <= period <= 500, period)

            # A second STARTSTATUS replaces the ID; rate 1 is acknowledged and stops the stream.
            await client.send({"Command": "STARTSTATUS", "ID": "s2", "ResponseRate": "50"})
            ack = (await client.receive_until(lambda m: m["Command"] == "ACK"))[-1]
            self.assertEqual(ack["Result"], "OK")
            later = await client.receive()
            self.assertEqual(later["ID"], "s2")
            await client.send({"Command": "STARTSTATUS", "ID": "s3", "ResponseRate": 1})
            await client.receive_until(lambda m: m["Command"] == "ACK")
            self.assertIsNone(await client.expect_silence(0.3))

            reply = await client.request({"Command": "STARTSTATUS", "ID": "s4", "ResponseRate": 0})
            self.assertEqual(reply["Reason"], "Bad ResponseRate value")
            reply = await client.request({"Command": "STOPSTATUS", "ID": "s5"})
            self.assertEqual(reply["Result"], "OK")
            self.assertIsNone(await client.expect_silence(0.3))
            await client.close()
        run(scenario())

    def test_a_running_test_shows_in_the_stream(self):
        async def scenario():
            client = await Client.connect(self.server)
            await client.request({"Command": "BEGIN", "ID": "t", "JumpType": "sway"})
            await client.receive()
            await client.request({"Command": "STARTSTATUS", "ID": "s", "ResponseRate": 20})
            status = (await client.receive_until(lambda m: m["Command"] == "STATUS"))[-1]
            self.assertEqual((status["Status"], status["JumpType"], status["SamplesCollected"]),
                             ("waitingforstill", "Sway", 0))
            await client.close()
        run(scenario())


if __name__ == "__main__":
    unittest.main()
