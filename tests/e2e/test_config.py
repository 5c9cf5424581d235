"""Settings over WebSocket: GETCONFIG, CONFIG ranges, persistence and port changes."""

import asyncio
import configparser
import os
import socket
import unittest

from talvon_e2e import Client, ServerTestCase, free_port, run


def stored_port(server):
    parser = configparser.ConfigParser()
    parser.read(server.config_path)
    return int(parser["General"]["ServerPort"])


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
        self.assertEqual(stored_port(self.server), new_port)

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
                self.assertEqual(stored_port(self.server), self.server.port)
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


if __name__ == "__main__":
    unittest.main()
