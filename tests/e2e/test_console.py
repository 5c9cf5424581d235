"""What the server's console says: the address it listens on, as it read its settings, and when
it cannot listen, which port and why; settings it refuses; why a test did not start or ended; a
data folder it cannot write. And how it ends with clients connected."""

import asyncio
import os
import pwd
import socket
import time
import unittest

import websockets

from talvon_e2e import WAIT, Client, ServerProcess, free_port, run


def console_lines(server, prefix, timeout=WAIT):
    """The console's lines once one of them begins with the prefix (quotes are Qt's, as printed)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = server.output().splitlines()
        if any(line.startswith(prefix) for line in lines):
            return lines
        time.sleep(0.02)
    raise AssertionError("no line %s... in:\n%s" % (prefix, server.output()))


class ConsoleTest(unittest.TestCase):
    def setUp(self):
        self.server = ServerProcess()
        self.addCleanup(self.server.stop)

    def test_the_address_is_the_port_of_a_setting_written_with_blanks(self):
        port = free_port()
        self.server.end()
        with open(self.server.config_path, "w") as config:
            config.write("[General]\nServerPort = %d\n" % port)
        self.server.restart(port)
        console_lines(self.server, '"WebSocket: ws://localhost:%d/"' % port)
        self.assertEqual(self.server.end(), 0)

    def test_a_port_in_use_is_named_with_the_reason_on_the_line_after_the_error(self):
        self.server.end()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("", self.server.port))
            holder.listen()
            self.server.start()
            lines = console_lines(self.server, '"QWsServer error')
            error = lines.index('"Error: Can\'t launch server"')
            self.assertEqual(lines[error + 1], '"QWsServer error : port %d: The bound address is already in use"'
                             % self.server.port)
            self.assertFalse([line for line in lines[error:] if "WebSocket:" in line])
        self.assertEqual(self.server.end(), 0)

    def test_each_refused_setting_is_named_with_the_value_used_instead(self):
        self.server.end()
        with open(self.server.config_path, "a") as config:
            config.write("KeepResultsAge=500\nAutostartStillnessLevel=lots\n")
        self.server.restart(self.server.port)
        lines = console_lines(self.server, '"WebSocket:')
        config = self.server.config_path
        self.assertIn('"Ignored AutostartStillnessLevel=lots in %s: not a number from 0 to 100; using 0"' % config, lines)
        self.assertIn('"Ignored KeepResultsAge=500 in %s: not a whole number from 1 to 90; using 7"' % config, lines)
        self.assertEqual(len([line for line in lines if line.startswith('"Ignored')]), 2, lines)

    def test_a_refused_begin_shows_its_reason_and_no_start(self):
        async def scenario():
            client = await Client.connect(self.server)
            reply = await client.request({"Command": "BEGIN", "ID": "t", "JumpType": "SINGLELEGLANDING"})
            self.assertEqual((reply["Result"], reply["Reason"]), ("FAIL", "Missing weight"))
            await client.close()
        run(scenario())
        lines = console_lines(self.server, "Sending fail result: Missing weight")
        self.assertFalse([line for line in lines if line.startswith("Starting")], lines)

    def test_a_test_whose_client_goes_is_logged_as_aborted(self):
        async def scenario():
            client = await Client.connect(self.server)
            reply = await client.request({"Command": "BEGIN", "ID": "t", "JumpType": "RAW"})
            self.assertEqual(reply["Result"], "OK", reply)
            await client.close()
        run(scenario())
        lines = console_lines(self.server, '"Client disconnected"')
        self.assertIn('"Test aborted: its client disconnected"', lines)

    def test_ending_with_a_client_connected_closes_it_with_going_away(self):
        async def scenario():
            client = await Client.connect(self.server)
            ending = asyncio.create_task(asyncio.to_thread(self.server.end))
            with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                await client.receive()
            self.assertEqual(await ending, 0)
            return closed.exception.rcvd
        frame = run(scenario())
        self.assertIsNotNone(frame, "a close frame")
        self.assertEqual(frame.code, 1001)
        self.assertNotIn("Timers can only be used", self.server.output())


class DataFolderTest(unittest.TestCase):
    def test_a_data_folder_the_server_cannot_write_is_named_at_start(self):
        nobody = pwd.getpwnam("nobody")
        as_root = os.geteuid() == 0

        def drop_to_nobody():
            os.setgid(nobody.pw_gid)
            os.setgroups([])
            os.setuid(nobody.pw_uid)

        server = ServerProcess(start=False)
        data = server.data_folder
        os.makedirs(data)
        if as_root:
            # Root may write anywhere: the server runs as nobody, in a root it owns but for Data.
            os.chmod(server.root, 0o755)
            for folder, _, files in os.walk(server.root):
                for name in [folder] + [os.path.join(folder, f) for f in files]:
                    os.chown(name, nobody.pw_uid, nobody.pw_gid)
            os.chown(data, 0, 0)
            os.chmod(data, 0o755)
            server.preexec_fn = drop_to_nobody
        else:
            os.chmod(data, 0o555)
        self.addCleanup(server.stop)
        server.start()
        lines = console_lines(server, '"WebSocket:')
        # Run as nobody, the server does not use root's folder at all.
        expected = ('Folder not used: %s: belongs to another user, not used' % data if as_root else
                    '"The data folder %s cannot be written: no test can be stored until this user may write there"'
                    % data)
        self.assertIn(expected, lines)
        self.assertEqual(server.end(), 0)


if __name__ == "__main__":
    unittest.main()
