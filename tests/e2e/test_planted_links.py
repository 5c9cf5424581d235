"""The server's folders may have been handed to an account that plants links and hard links where
the server keeps its files. Run as root, the real server never changes what they lead to: the
planted target keeps its content, mode and owner, and the server goes on serving."""

import asyncio
import json
import os
import struct
import tempfile
import time
import unittest

from talvon_e2e import WAIT, Client, ServerProcess, run

CHANNELS = ["FX", "FY", "FZ", "MX", "MY", "MZ"]


def state_of(path):
    """What must not change of a planted target: its bytes (or a folder's names), mode and owner."""
    info = os.lstat(path)
    if os.path.isdir(path):
        content = sorted(os.listdir(path))
    else:
        with open(path, "rb") as target:
            content = target.read()
    return content, info.st_mode, info.st_uid, info.st_gid


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def stored_test(folder, test_id, samples, finished=True):
    """A stored test of six channels as the server leaves one, FZ 700 N in every record."""
    info = {"ID": test_id, "JumpType": "Raw", "Channels": CHANNELS, "RecordValues": 6, "Samples": samples}
    if finished:
        info["Result"] = "OK"
    write(os.path.join(folder, test_id + ".info"), json.dumps(info).encode())
    write(os.path.join(folder, test_id + ".data"), struct.pack("<6f", 0, 0, 700, 0, 0, 0) * samples)


class PlantedLinksTest(unittest.TestCase):
    def make_targets(self):
        """A root file and a root folder outside the server's folders, which an account would aim at."""
        outside = self.enterContext(tempfile.TemporaryDirectory(prefix="talvon-outside-"))
        self.target_file = os.path.join(outside, "secret")
        write(self.target_file, b"root's own words\n")
        os.chmod(self.target_file, 0o600)
        self.target_folder = os.path.join(outside, "folder")
        os.mkdir(self.target_folder)
        os.chmod(self.target_folder, 0o755)
        write(os.path.join(self.target_folder, "kept"), b"x")

    def check_case(self, plant, action, target_kind, log_names):
        """Plants into a stopped server's folders, starts it, runs the action; the target stays as
        it was, the log names what was refused, and the server still answers."""
        self.make_targets()
        target = self.target_file if target_kind == "file" else self.target_folder
        server = ServerProcess(start=False)
        try:
            os.makedirs(server.data_folder)
            plant(server)
            before = state_of(target)
            server.start()

            async def scenario():
                client = await Client.connect(server)
                await action(server, client)
                ack, config = await client.get_config()
                self.assertEqual(ack["Result"], "OK")
                self.assertEqual(config["ServerPort"], server.port)
                await client.close()
            run(scenario())
            self.assertEqual(state_of(target), before)
            for name in log_names:
                self.assertIn(name, server.output())
        finally:
            self.assertEqual(server.stop(), 0)

    def test_nothing_planted_in_the_folders_changes_what_it_leads_to(self):
        async def nothing(server, client):
            pass

        async def results_with_force_data(server, client):
            reply = await client.request({"Command": "GETRESULTS", "ID": "Run1", "IncludeForceData": True})
            self.assertEqual(reply["Result"], "OK", reply)
            results = (await client.receive_until(lambda m: m["Command"] == "RESULTS"))[-1]
            self.assertEqual(len(results["FZ"]), 10)
            # The export replaced the link with its own file.
            export = os.path.join(server.data_folder, "Run1.data.csv")
            self.assertFalse(os.path.islink(export))
            with open(export) as csv:
                self.assertEqual(len(csv.readlines()), 11)

        async def no_tests_kept(server, client):
            reply = await client.request({"Command": "GETRESULTSLIST", "ID": "l"})
            self.assertEqual(reply["Result"], "OK")
            listing = (await client.receive_until(lambda m: m["Command"] == "RESULTSLIST"))[-1]
            self.assertEqual(listing["Count"], 0)
            reply = await client.begin({"Command": "BEGIN", "ID": "t", "JumpType": "RAW"})
            self.assertEqual(reply["Result"], "FAIL")

        def data_folder_as_link(server):
            os.rmdir(server.data_folder)
            os.symlink(self.target_folder, server.data_folder)

        def unfinished_test_with_linked_data(server):
            stored_test(server.data_folder, "evil", 3, finished=False)
            os.remove(os.path.join(server.data_folder, "evil.data"))
            os.symlink(self.target_file, os.path.join(server.data_folder, "evil.data"))

        def unfinished_test_with_hard_linked_data(server):
            stored_test(server.data_folder, "evil", 3, finished=False)
            os.remove(os.path.join(server.data_folder, "evil.data"))
            os.link(self.target_file, os.path.join(server.data_folder, "evil.data"))

        def recording_with_linked_data(server):
            stored_test(server.data_folder, "rec", 3, finished=False)
            os.rename(os.path.join(server.data_folder, "rec.info"),
                      os.path.join(server.data_folder, "rec.info.recording"))
            os.remove(os.path.join(server.data_folder, "rec.data"))
            os.symlink(self.target_file, os.path.join(server.data_folder, "rec.data.recording"))

        def export_as_link(server):
            stored_test(server.data_folder, "Run1", 10)
            os.symlink(self.target_file, os.path.join(server.data_folder, "Run1.data.csv"))

        def nothing_yet(server):
            pass

        async def config_as_link_then_changed(server, client):
            # Planted while the server runs, as it read its own settings at the start.
            os.remove(server.config_path)
            os.symlink(self.target_file, server.config_path)
            reply = await client.request({"Command": "CONFIG", "ID": "c", "KeepResultsAge": 30})
            self.assertEqual(reply["Result"], "OK")
            # Settings are saved shortly after the change, off the thread that answers.
            deadline = time.monotonic() + WAIT
            while os.path.islink(server.config_path) and time.monotonic() < deadline:
                await asyncio.sleep(0.02)
            self.assertFalse(os.path.islink(server.config_path))
            with open(server.config_path) as config:
                self.assertIn("KeepResultsAge=30\n", config.read())

        cases = [
            ("Data is a link to a root folder", data_folder_as_link, no_tests_kept, "folder",
             ["Folder not used", "Data: is a link"]),
            ("an unfinished test's data file is a link", unfinished_test_with_linked_data, nothing,
             "file", ["Left as it is", "evil.data: is a link"]),
            ("an unfinished test's data file is a hard link", unfinished_test_with_hard_linked_data, nothing,
             "file", ["Left as it is", "evil.data: has other links"]),
            ("a recording's data file is a link", recording_with_linked_data, nothing, "file",
             ["rec.data.recording: is a link"]),
            ("an export is a link", export_as_link, results_with_force_data, "file", []),
            ("Config.ini is a link", nothing_yet, config_as_link_then_changed, "file", []),
        ]
        for what, plant, action, target_kind, log_names in cases:
            with self.subTest(what):
                self.check_case(plant, action, target_kind, log_names)


if __name__ == "__main__":
    unittest.main()
