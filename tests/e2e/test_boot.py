"""The server started at boot: installed, set to start automatically with talvon-sc, and started by
a manager that systemd runs (its output in the journal) without any command; the manager tells
systemd when it serves (Type=notify)."""

import os
import socket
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

    def start_manager_as_systemd_does(self, journal_path, notify_socket=None):
        """The manager with its output on a stream that JOURNAL_STREAM names, as systemd sets it, and
        NOTIFY_SOCKET when given."""
        journal = open(journal_path, "ab")
        self.addCleanup(journal.close)
        stream = os.fstat(journal.fileno())
        environment = dict(self.root.environment, JOURNAL_STREAM="%d:%d" % (stream.st_dev, stream.st_ino))
        if notify_socket:
            environment["NOTIFY_SOCKET"] = notify_socket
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


    def notify_socket(self, form):
        """systemd's side: a datagram socket named as NOTIFY_SOCKET names it, in either form."""
        receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(receiver.close)
        receiver.settimeout(WAIT)
        if form == "abstract":
            name = "talvon-notify-%d-%s" % (os.getpid(), os.path.basename(self.root.root))
            receiver.bind("\0" + name)
            return receiver, "@" + name
        path = os.path.join(self.root.root, "notify")
        receiver.bind(path)
        return receiver, path

    def manager_socket_takes_connections(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as caller:
            try:
                caller.connect(os.path.join(self.root.root, "ServiceManager", "manager.sock"))
                return True
            except OSError:
                return False

    def test_the_manager_reports_ready_once_its_socket_takes_connections(self):
        for form in ("path", "abstract"):
            with self.subTest(form=form):
                receiver, name = self.notify_socket(form)
                manager = self.start_manager_as_systemd_does(os.path.join(self.root.root, "journal.txt"), name)
                message = receiver.recv(4096).decode()
                # Checked at once: systemd starts what follows the unit as soon as it reads this.
                self.assertTrue(self.manager_socket_takes_connections())
                self.assertIn("READY=1", message.splitlines())
                self.assertIsNone(manager.poll())
                self.assertEqual(self.root.tool("shutdown")[0], 0)
                self.assertEqual(manager.wait(WAIT), 0)

    def test_a_second_manager_leaves_the_serving_one_alone_and_says_why(self):
        self.assertEqual(self.root.tool("list"), (0, ""))
        lock_path = os.path.join(self.root.root, "ServiceManager", "manager.lock")
        with open(lock_path) as lock:
            serving = lock.read().strip()
        receiver, name = self.notify_socket("path")
        journal_path = os.path.join(self.root.root, "journal.txt")
        second = self.start_manager_as_systemd_does(journal_path, name)
        # Its own status, which the unit shows; never ready. Not restarted by the unit (75).
        self.assertEqual(second.wait(WAIT), 75)
        message = receiver.recv(4096).decode()
        self.assertNotIn("READY=1", message.splitlines())
        self.assertIn("STATUS=another manager serves %s/ServiceManager (process %s)" % (self.root.root, serving),
                      message)
        with open(journal_path) as journal:
            self.assertIn("another manager serves", journal.read())
        self.assertTrue(self.manager_socket_takes_connections())
        with open(lock_path) as lock:
            self.assertEqual(lock.read().strip(), serving)
        self.assertEqual(self.root.tool("list"), (0, ""))


if __name__ == "__main__":
    unittest.main()
