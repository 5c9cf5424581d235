"""The server started at boot: installed, set to start automatically with talvon-sc, and started by
a manager that systemd runs (its output in the journal) without any command."""

import os
import subprocess
import unittest

from talvon_e2e import WAIT
from test_service import NAME, RUNNING, SERVER, ServiceTestCase

MANAGER = os.environ.get("TALVON_SCM", "")


class BootTest(ServiceTestCase):
    def setUp(self):
        # The root's clean-up, which ends the manager, runs first.
        self.managers = []
        self.addCleanup(lambda: [manager.wait(WAIT) for manager in self.managers])
        super().setUp()

    def start_manager_as_systemd_does(self, journal_path):
        """The manager with its output on a stream that JOURNAL_STREAM names, as systemd sets it."""
        journal = open(journal_path, "ab")
        self.addCleanup(journal.close)
        stream = os.fstat(journal.fileno())
        environment = dict(self.root.environment, JOURNAL_STREAM="%d:%d" % (stream.st_dev, stream.st_ino))
        manager = subprocess.Popen([MANAGER], env=environment, stdin=subprocess.DEVNULL, stdout=journal,
                                   stderr=journal, start_new_session=True)
        self.managers.append(manager)
        return manager

    def test_an_automatic_server_starts_with_the_manager_and_writes_to_its_journal(self):
        self.assertEqual(self.root.program(SERVER, "-i")[0], 0)
        self.assertEqual(self.root.tool("config", NAME, "start=", "boot")[0], 2)
        self.assertEqual(self.root.tool("config", NAME, "start=", "auto"), (0, ""))
        installed = self.root.query(NAME)
        self.assertEqual(installed["start"], "2")
        self.assertEqual(installed["description"], "Dravik TALVON ForcePlate Service")
        self.assertEqual(installed["binary-path"], '"%s"' % SERVER)
        self.assertEqual(self.root.tool("shutdown")[0], 0)

        journal_path = os.path.join(self.root.root, "journal.txt")
        manager = self.start_manager_as_systemd_does(journal_path)
        self.root.wait_for_state(NAME, RUNNING)
        self.root.wait_for_port()
        self.assertTrue(self.served())
        self.assertIsNone(manager.poll())
        with open(journal_path) as journal:
            self.assertIn('"Server is listening on port %d"\n' % self.root.port, journal.read())
        self.assertFalse(os.path.exists(os.path.join(self.root.root, "ServiceManager", NAME + ".log")))


if __name__ == "__main__":
    unittest.main()
