"""What the server's console says about its port: the address it listens on, as it read its
settings, and when it cannot listen, which port and why."""

import socket
import time
import unittest

from talvon_e2e import WAIT, ServerProcess, free_port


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


if __name__ == "__main__":
    unittest.main()
