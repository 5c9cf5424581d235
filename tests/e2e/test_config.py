"""Settings over WebSocket: GETCONFIG, CONFIG ranges, persistence and port changes."""

import asyncio
import configparser
import os
import socket
import sys
import time
import unittest

from talvon_e2e import WAIT, Client, ServerTestCase, free_port, run

# A GETCONFIG during a CONFIG flood may take this multiple of the quiet reference, and at least
# FLOOR; the goal is under 300 ms. A server that wrote and flushed Config.ini on the main thread
# for every change answered in 1.3 to 2.6 s.
SLOWDOWN = 10
FLOOR = 0.5
FLOOD_SECONDS = 3.0


def stored_setting(server, key):
    parser = configparser.ConfigParser()
    parser.read(server.config_path)
    return parser["General"].get(key)


def stored_port(server):
    return int(stored_setting(server, "ServerPort"))


def wait_until_stored(server, key, value):
    """Settings are saved shortly after they change: waits, bounded, until the file holds the value."""
    deadline = time.monotonic() + WAIT
    while stored_setting(server, key) != str(value) and time.monotonic() < deadline:
        time.sleep(0.02)
    return stored_setting(server, key)


class ConfigTest(ServerTestCase):
    async def move_to_a_new_port(self, client):
        """CONFIG with a new port; returns once the client has been dropped and the server listens
        on the new port only."""
        new_port = free_port()
        reply = await client.request({"Command": "CONFIG", "ID": "c", "ServerPort": new_port})
        self.assertEqual(reply["Result"], "OK")
        with self.assertRaises(Exception):
            while True:
                await client.receive(timeout=5)
        old_port = self.server.port
        self.server.port = new_port
        self.server.wait_for_port(new_port)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", old_port), timeout=1).close()
        self.assertEqual(wait_until_stored(self.server, "ServerPort", new_port), str(new_port))

    def test_port_change_moves_the_server_and_drops_its_clients(self):
        async def scenario():
            client = await Client.connect(self.server)
            # Still waiting for the subject to stand still: the test ends before its recording
            # began, as on END, which stores a failed test of no samples.
            await client.request({"Command": "BEGIN", "ID": "moving", "JumpType": "RAW"})
            self.assertEqual((await client.receive())["Status"], "waitingforstill")
            await self.move_to_a_new_port(client)
            other = await Client.connect(self.server)
            results = await other.stored_results("moving")
            self.assertEqual((results["Result"], results["Reason"], results["Samples"]),
                             ("FAIL", "No data collected", 0))
            self.assertEqual(sorted(os.listdir(self.server.data_folder)), ["moving.data", "moving.data.csv", "moving.info"])
            self.assertEqual(os.path.getsize(os.path.join(self.server.data_folder, "moving.data")), 0)
            reply = await other.begin({"Command": "BEGIN", "ID": "next", "JumpType": "RAW"})
            self.assertEqual(reply["Result"], "OK", reply)
            await other.close()
        run(scenario())

    def test_a_port_change_during_a_recording_stores_the_test_for_any_client(self):
        self.server.end()
        with open(self.server.config_path, "a") as config:
            config.write("AutostartStillnessSeconds=0\n")
        self.server.start()

        async def scenario():
            client = await Client.connect(self.server)
            reply = await client.request({"Command": "BEGIN", "ID": "moved", "JumpType": "RAW", "MaxSamples": 0})
            self.assertEqual(reply["Result"], "OK", reply)
            await client.receive_until(lambda m: m.get("Status") == "protocolinprogress"
                                       and m["SamplesCollected"] >= 300)
            await self.move_to_a_new_port(client)
            other = await Client.connect(self.server)
            results = await other.stored_results("moved")
            recorded = os.path.getsize(os.path.join(self.server.data_folder, "moved.data")) // 24
            self.assertGreaterEqual(recorded, 300)
            self.assertEqual((results["Result"], results["Samples"], len(results["FZ"])), ("OK", recorded, recorded))
            self.assertNotIn("Reason", results)
            self.assertEqual(sorted(os.listdir(self.server.data_folder)), ["moved.data", "moved.data.csv", "moved.info"])
            self.assertIn('Recording of "moved" ended without its client', self.server.output())
            await other.close()
        run(scenario())

    def test_a_port_that_cannot_be_had_keeps_the_old_one(self):
        async def scenario():
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
                taken.bind(("0.0.0.0", 0))
                taken.listen()
                busy_port = taken.getsockname()[1]
                client = await Client.connect(self.server)
                reply = await client.request({"Command": "CONFIG", "ID": "c", "ServerPort": busy_port})
                self.assertEqual(reply["Result"], "OK")
                await asyncio.sleep(0.3)
                reply, config = await client.get_config()
                self.assertEqual(reply["Result"], "OK")
                self.assertEqual(config["ServerPort"], self.server.port)
                self.assertEqual(wait_until_stored(self.server, "ServerPort", self.server.port),
                                 str(self.server.port))
                await client.close()
        run(scenario())

    def test_out_of_range_values_change_nothing_and_valid_ones_persist(self):
        async def scenario():
            client = await Client.connect(self.server)
            for bad in ({"AutostartStillnessLevel": 0}, {"AutostartStillnessSeconds": 0}, {"KeepResultsAge": 91},
                        {"ServerPort": 70000}):
                reply = await client.request(dict(bad, Command="CONFIG", ID="bad"))
                self.assertEqual(reply["Result"], "OK")
            _, config = await client.get_config()
            self.assertEqual((config["AutostartStillnessLevel"], config["AutostartStillnessSeconds"],
                              config["KeepResultsAge"]), (25.0, 5, 7))
            reply = await client.request({"Command": "CONFIG", "ID": "good", "AutostartStillnessLevel": 12.5,
                                          "AutostartStillnessSeconds": 3, "KeepResultsAge": "30"})
            self.assertEqual(reply["Result"], "OK")
            await client.close()
        run(scenario())

        self.assertEqual(self.server.restart(stored_port(self.server)), 0)

        async def after_restart():
            client = await Client.connect(self.server)
            _, config = await client.get_config()
            self.assertEqual((config["AutostartStillnessLevel"], config["AutostartStillnessSeconds"],
                              config["KeepResultsAge"], config["ServerPort"]), (12.5, 3, 30, self.server.port))
            await client.close()
        run(after_restart())

    def test_numbers_beyond_the_int_range_are_not_narrowed_into_it(self):
        with open(self.server.config_path, "rb") as config:
            stored = config.read()

        async def scenario():
            client = await Client.connect(self.server)
            settings = ("AutostartStillnessLevel", "AutostartStillnessSeconds", "KeepResultsAge", "ServerPort")
            _, before = await client.get_config()
            # Narrowed to an int these would be port 1, 3 seconds and 30 days.
            reply = await client.request({"Command": "CONFIG", "ID": "huge", "ServerPort": 4294967297,
                                          "AutostartStillnessSeconds": 4294967299, "KeepResultsAge": 4294967326})
            self.assertEqual((reply["Command"], reply["Result"]), ("ACK", "OK"))
            await asyncio.sleep(0.3)
            _, after = await client.get_config()
            self.assertEqual([after[key] for key in settings], [before[key] for key in settings])
            self.assertEqual(after["ServerPort"], self.server.port)
            await client.close()
        run(scenario())

        with open(self.server.config_path, "rb") as config:
            self.assertEqual(config.read(), stored)
        socket.create_connection(("127.0.0.1", self.server.port), timeout=1).close()

        async def still_serving():
            client = await Client.connect(self.server)
            reply, _ = await client.get_config()
            self.assertEqual(reply["Result"], "OK")
            await client.close()
        run(still_serving())

    def test_a_flood_of_changes_leaves_getconfig_quick_and_the_last_value_stored(self):
        async def latencies(client, seconds):
            measured = []
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                started = time.monotonic()
                await client.get_config()
                measured.append(time.monotonic() - started)
                await asyncio.sleep(0.05)
            return measured

        async def scenario():
            probe = await Client.connect(self.server)
            quiet = await latencies(probe, 0.5)
            # In a process of its own, so that its sending takes none of this one's time.
            flooder = await asyncio.create_subprocess_exec(
                sys.executable, "-c", CONFIG_FLOODER, self.server.url, str(FLOOD_SECONDS),
                stdout=asyncio.subprocess.PIPE)
            self.assertEqual((await asyncio.wait_for(flooder.stdout.readline(), WAIT)).strip(), b"flooding")
            flooded = await latencies(probe, FLOOD_SECONDS - 0.5)
            print("GETCONFIG: quiet max %.1f ms; during the flood max %.1f ms, median %.1f ms (%d asked)"
                  % (1000 * max(quiet), 1000 * max(flooded), 1000 * sorted(flooded)[len(flooded) // 2],
                     len(flooded)))
            sent = int(await asyncio.wait_for(flooder.stdout.readline(), 30 + WAIT))
            await flooder.wait()
            _, config = await probe.get_config()
            await probe.close()
            return quiet, flooded, sent, config

        quiet, flooded, sent, config = run(scenario())
        allowed = max(FLOOR, SLOWDOWN * max(quiet))
        print("CONFIG flood: %d requests, %.0f a second" % (sent, sent / FLOOD_SECONDS))
        self.assertGreater(sent, 1000)
        self.assertLess(max(flooded), allowed)
        # The flood's last value is the one in force, and it reaches the file.
        self.assertEqual(config["KeepResultsAge"], 42)
        self.assertEqual(wait_until_stored(self.server, "KeepResultsAge", 42), "42")


# Sends CONFIG requests that change a value each time, as fast as the server reads them, for the
# given seconds, reading the replies on the side; ends with KeepResultsAge 42, then prints the
# count once the server has answered everything.
CONFIG_FLOODER = """
import asyncio, json, sys, time, websockets
async def main(url, seconds):
    async with websockets.connect(url, max_size=None) as connection:
        answered = asyncio.Event()
        async def drain():
            try:
                async for text in connection:
                    if '"ID":"last"' in text and '"CONFIG"' in text:
                        answered.set()
            except websockets.ConnectionClosed:
                pass
        reader = asyncio.ensure_future(drain())
        print("flooding", flush=True)
        sent = 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for _ in range(100):
                sent += 1
                await connection.send(json.dumps({"Command": "CONFIG", "ID": "f", "KeepResultsAge": 1 + sent % 80}))
        await connection.send(json.dumps({"Command": "CONFIG", "ID": "f", "KeepResultsAge": 42}))
        await connection.send(json.dumps({"Command": "GETCONFIG", "ID": "last"}))
        await asyncio.wait_for(answered.wait(), 30)
        print(sent + 1, flush=True)
asyncio.run(main(sys.argv[1], float(sys.argv[2])))
"""

if __name__ == "__main__":
    unittest.main()
