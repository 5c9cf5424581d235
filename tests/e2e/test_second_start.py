"""A second server on the same files leaves the first one's simulated plates alone: its simulator
refuses the control socket where the first one's answers, and tools/run-server refuses to start
a second time on the same folder."""

import fcntl
import os
import subprocess
import tempfile
import time
import unittest

from talvon_e2e import WAIT, ServerProcess, SimControl

RUN_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "run-server")


def wait_for_line(server, text, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in server.output():
            return
        time.sleep(0.02)
    raise AssertionError("no line with %r in:\n%s" % (text, server.output()))


class SecondStartTest(unittest.TestCase):
    def test_a_second_simulator_leaves_the_control_socket_to_the_first(self):
        first = ServerProcess(environment={"TALVON_SIM_CONTROL": "simulator.sock"})
        self.addCleanup(first.stop)
        control = SimControl(first)
        self.assertTrue(control.send("time").startswith("OK"))
        socket_path = os.path.join(first.root, "simulator.sock")
        bound = os.stat(socket_path).st_ino

        # On the first one's files, and so on its port, which it cannot have.
        second = ServerProcess(environment={"TALVON_ROOT": first.root, "TALVON_SIM_CONTROL": "simulator.sock"},
                               start=False)
        self.addCleanup(second.stop)
        second.port = first.port
        second.start()
        wait_for_line(second, "talvon plate simulator: control socket %s: another simulator answers there and keeps "
                              "its plates; this one takes no commands" % socket_path)
        self.assertEqual(second.end(), 0)

        self.assertEqual(os.stat(socket_path).st_ino, bound)
        self.assertTrue(control.send("time").startswith("OK"))
        self.assertEqual(first.end(), 0)
        self.assertFalse(os.path.exists(socket_path))

    def test_run_server_refuses_a_folder_a_server_runs_on_and_names_it(self):
        root = self.enterContext(tempfile.TemporaryDirectory(prefix="talvon-e2e-"))
        lock_path = os.path.join(root, "run-server.lock")
        with open(lock_path, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            lock.write("%d\n" % os.getpid())
            lock.flush()
            environment = dict(os.environ, TALVON_ROOT=root)
            finished = subprocess.run([RUN_SERVER], env=environment, capture_output=True, text=True, timeout=WAIT,
                                      stdin=subprocess.DEVNULL)
        self.assertEqual(finished.returncode, 1, finished.stderr)
        self.assertEqual(finished.stdout, "")
        self.assertTrue(finished.stderr.startswith("A server already runs on %s: process %d.\n" % (root, os.getpid())),
                        finished.stderr)
        self.assertEqual(sorted(os.listdir(root)), ["run-server.lock"])
        with open(lock_path) as lock:
            self.assertEqual(lock.read(), "%d\n" % os.getpid())


if __name__ == "__main__":
    unittest.main()
