"""A service under another account, run by a root manager, against what that account could plant
or hold: descriptors its starter held open, processes it forks (also out of its group), links and
rights in the folders handed to it, a change of account, the one right it keeps (the port below
1024 root installed it for), and what its clients can make it log. Each test has its own root,
whose manager and services are ended with it."""

import os
import pwd
import signal
import socket
import subprocess
import time
import unittest
import uuid

from talvon_e2e import WAIT, Client, acl_naming, run
from test_service import NAME, PROBE, PROBE_NAME, RUNNING, SERVER, STOPPED, ServiceTestCase, process_status, \
    wait_until_ended

# The one capability a service under another account keeps: CAP_NET_BIND_SERVICE (bit 10).
BIND_SERVICE_ONLY = "0000000000000400"


def needs_root(test):
    return unittest.skipUnless(os.geteuid() == 0, "a service under another account needs a root manager")(test)


def free_low_port(below=1024):
    """A port under below (a privileged one) that nothing listens on now."""
    for port in range(below - 1, 512, -1):
        with socket.socket() as probe:
            try:
                probe.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue
    raise AssertionError("no free port below %d" % below)


class Planted:
    """A root file outside the service's folders, whose content, mode and owner must not change."""

    def __init__(self, root):
        self.folder = os.path.join(root, "outside")
        os.makedirs(self.folder, mode=0o700)
        self.path = os.path.join(self.folder, "secret")
        with open(self.path, "w") as secret:
            secret.write("root's own")
        os.chmod(self.path, 0o640)

    def state(self):
        """The file's content, mode and owner, and its folder's mode and owner."""
        info = os.stat(self.path)
        folder = os.stat(self.folder)
        with open(self.path) as secret:
            return (secret.read(), info.st_mode & 0o7777, info.st_uid, info.st_gid,
                    folder.st_mode & 0o7777, folder.st_uid, folder.st_gid)

    UNCHANGED = ("root's own", 0o640, 0, 0, 0o700, 0, 0)


class IsolationTestCase(ServiceTestCase):
    def log_lines(self, name):
        try:
            with open(os.path.join(self.root.root, "ServiceManager", name + ".log")) as log:
                return log.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_log_line(self, name, prefix):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            for line in self.log_lines(name):
                if line.startswith(prefix):
                    return line
            time.sleep(0.02)
        raise AssertionError("%s never logged %r: %s" % (name, prefix, self.log_lines(name)))

    def open_root_to_accounts(self):
        os.chmod(self.root.root, 0o755)

    def start_server(self):
        self.assertEqual(self.root.program(SERVER), (0, "", ""))
        pid = int(self.root.wait_for_state(NAME, RUNNING)["pid"])
        self.root.wait_for_port()
        return pid

    def stop_server(self):
        self.assertEqual(self.root.program(SERVER, "-t"), (0, "", ""))
        self.assertEqual(self.root.wait_for_exit(NAME)["last-exit"], "exit 0")


class DescriptorTest(IsolationTestCase):
    def test_services_and_the_manager_get_none_of_their_starters_descriptors(self):
        secret = os.path.join(self.root.root, "secret")
        with open(secret, "w") as held:
            held.write("root only")
        os.chmod(secret, 0o600)
        accounts = [""] + (["nobody"] if os.geteuid() == 0 else [])
        if os.geteuid() == 0:
            self.open_root_to_accounts()
        for account in accounts:
            with self.subTest(account=account or "the manager's own"):
                # The caller holds the secret on descriptor 7, as "exec 7<secret" in a shell would.
                held = os.open(secret, os.O_RDONLY)
                os.dup2(held, 7, inheritable=True)
                try:
                    def command(*arguments):
                        return subprocess.run([PROBE, *arguments], env=self.root.environment, pass_fds=(7,),
                                              capture_output=True, timeout=60).returncode
                    self.assertEqual(command("-i", *([account, "secret"] if account else [])), 0)
                    self.assertEqual(command(), 0)
                finally:
                    os.close(7)
                    os.close(held)
                pid = int(self.root.wait_for_state(PROBE_NAME, RUNNING)["pid"])
                self.assertEqual(self.wait_for_log_line(PROBE_NAME, "descriptors:"), "descriptors: 0 1 2 3")
                with open(os.path.join(self.root.root, "ServiceManager", "manager.lock")) as lock:
                    manager = int(lock.read())
                for process in (pid, manager):
                    fds = "/proc/%d/fd" % process
                    self.assertNotIn(secret, [os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)])
                self.assertEqual(self.root.program(PROBE, "-t")[0], 0)
                self.root.wait_for_exit(PROBE_NAME)
                self.assertEqual(self.root.program(PROBE, "-u")[0], 0)
                os.remove(os.path.join(self.root.root, "ServiceManager", PROBE_NAME + ".log"))
                self.root.tool("shutdown")


class ProcessGroupTest(IsolationTestCase):
    def test_a_services_children_end_with_it(self):
        shell_service = '"/bin/sh" "-c" "sleep 600 & echo child $!; exec sleep 600"'

        def forced_stop():
            self.assertEqual(self.root.program(PROBE, "-i")[0], 0)
            self.assertEqual(self.root.tool("start", PROBE_NAME, "fork-child")[0], 0)
            child = int(self.wait_for_log_line(PROBE_NAME, "child ").split()[1])
            os.kill(int(self.root.wait_for_state(PROBE_NAME, RUNNING)["pid"]), signal.SIGKILL)
            self.assertEqual(self.root.wait_for_exit(PROBE_NAME)["last-exit"], "signal 9")
            return child

        def start_that_times_out():
            self.root.environment["TALVON_SCM_ANSWER_WAIT_MS"] = "300"
            self.assertEqual(self.root.tool("create", "Forking", shell_service)[0], 0)
            self.assertEqual(self.root.tool_error("start", "Forking"), 1053)
            child = int(self.wait_for_log_line("Forking", "child ").split()[1])
            self.root.wait_for_exit("Forking")
            return child

        for how in (forced_stop, start_that_times_out):
            with self.subTest(how=how.__name__):
                wait_until_ended(how())


@needs_root
class LinkTest(IsolationTestCase):
    """Each row plants, in a folder handed to the account, what the account could make there
    pointing at a root file outside; the next start hands the folders over again."""

    def plant_hard_link(self, target):
        os.link(target.path, os.path.join(self.root.root, "Temp", "held"))

    def plant_symbolic_link(self, target):
        os.symlink(target.path, os.path.join(self.root.service_folder, "linked.ini"))

    def plant_folder_link(self, target):
        reports = os.path.join(self.root.root, "CrashReports")
        os.rename(os.path.join(reports, "inner"), os.path.join(reports, "inner.old"))
        os.symlink(target.folder, os.path.join(reports, "inner"))

    def test_the_hand_over_never_reaches_through_what_the_account_planted(self):
        nobody = pwd.getpwnam("nobody")
        self.open_root_to_accounts()
        for plant in (self.plant_hard_link, self.plant_symbolic_link, self.plant_folder_link):
            with self.subTest(plant=plant.__name__):
                target = Planted(os.path.join(self.root.root, plant.__name__))
                os.makedirs(os.path.join(self.root.root, "CrashReports", "inner"), exist_ok=True)
                if not self.root.query(NAME):
                    self.assertEqual(self.root.install_server("nobody", "secret")[0], 0)
                self.start_server()
                self.stop_server()
                plant(target)
                self.start_server()
                self.assertEqual(target.state(), Planted.UNCHANGED)
                self.assertTrue(self.served())
                self.assertEqual(os.stat(os.path.join(self.root.service_folder, "Config.ini")).st_uid, nobody.pw_uid)
                self.stop_server()


class NewAccountTestCase(IsolationTestCase):
    """With an account of its own beside "nobody", made for the test and removed after it."""

    def setUp(self):
        super().setUp()
        self.user = "talvon-e2e-" + uuid.uuid4().hex[:8]
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", self.user],
                       check=True, capture_output=True, timeout=60)
        self.addCleanup(subprocess.run, ["userdel", self.user], capture_output=True, timeout=60)
        self.open_root_to_accounts()


@needs_root
class AccountChangeTest(NewAccountTestCase):
    def test_a_new_account_gets_what_the_earlier_one_made_and_nothing_through_a_link(self):
        self.assertEqual(self.root.install_server("nobody", "secret")[0], 0)
        self.start_server()

        async def scenario():
            client = await Client.connect(self)
            ack = await client.request({"Command": "CONFIG", "ID": "c", "KeepResultsAge": 30})
            await client.close()
            return ack["Result"]
        self.assertEqual(run(scenario()), "OK")
        self.stop_server()
        # What the service stored as nobody, and a link nobody planted to a root file.
        nobody = pwd.getpwnam("nobody")
        stored = os.path.join(self.root.service_folder, "Data", "kept.info")
        with open(stored, "w") as kept:
            kept.write("stored test")
        os.chown(stored, nobody.pw_uid, nobody.pw_gid)
        target = Planted(self.root.root)
        os.link(target.path, os.path.join(self.root.root, "Temp", "held"))

        self.assertEqual(self.root.program(SERVER, "-u")[0], 0)
        self.assertEqual(self.root.install_server(self.user, "secret")[0], 0)
        pid = self.start_server()
        user = pwd.getpwnam(self.user)
        self.assertEqual(process_status(pid)["Uid"].split(), [str(user.pw_uid)] * 4)
        self.assertTrue(self.served())
        config = os.path.join(self.root.service_folder, "Config.ini")
        with open(config) as settings:
            self.assertIn("KeepResultsAge=30", settings.read())
        for path in (config, stored, os.path.join(self.root.service_folder, "Data")):
            self.assertEqual(os.stat(path).st_uid, user.pw_uid, path)
        with open(stored) as kept:
            self.assertEqual(kept.read(), "stored test")
        self.assertEqual(target.state(), Planted.UNCHANGED)
        self.stop_server()
        self.assertEqual(self.root.program(SERVER, "-u")[0], 0)


@needs_root
class LowPortTest(IsolationTestCase):
    """Root installs the service for a low port; the account it runs under may move it to a high
    port, never to another low one, by CONFIG or by its Config.ini."""

    def install_on_a_low_port(self):
        self.root.port = free_low_port()
        self.root.url = "ws://127.0.0.1:%d/" % self.root.port
        self.write_port(self.root.port)
        self.open_root_to_accounts()
        self.assertEqual(self.root.install_server("nobody", "secret")[0], 0)

    def write_port(self, port):
        with open(os.path.join(self.root.service_folder, "Config.ini"), "w") as config:
            config.write("[General]\nServerPort=%d\n" % port)

    def test_the_service_binds_its_installed_port_and_nothing_it_starts_inherits_the_right(self):
        self.install_on_a_low_port()
        pid = self.start_server()
        self.assertTrue(self.served())
        status = process_status(pid)
        # Held, but in force only while the installed port is bound; never passed on.
        self.assertEqual({key: status[key].strip() for key in ("CapEff", "CapPrm", "CapInh", "CapAmb")},
                         {"CapEff": "0000000000000000", "CapPrm": BIND_SERVICE_ONLY,
                          "CapInh": "0000000000000000", "CapAmb": "0000000000000000"})
        self.stop_server()

    def test_config_to_another_low_port_is_refused_with_the_reason(self):
        self.install_on_a_low_port()
        self.start_server()
        installed, other = self.root.port, free_low_port(below=self.root.port)

        async def scenario():
            client = await Client.connect(self)
            ack = await client.request({"Command": "CONFIG", "ID": "c", "ServerPort": other})
            await client.close()
            return ack["Result"]
        self.assertEqual(run(scenario()), "OK")
        # The server's lines are quoted texts.
        self.wait_for_log_line(NAME, '"Staying on port %d"' % installed)
        self.assertIn('"Not listening on port %d: port %d is below 1024 and the service was installed for port %d"'
                      % (other, other, installed), self.log_lines(NAME))
        self.assertTrue(self.served())
        with socket.socket() as probe:
            probe.bind(("0.0.0.0", other))
        self.stop_server()

    def test_a_low_port_the_account_writes_into_config_ini_is_not_honoured(self):
        self.install_on_a_low_port()
        self.start_server()
        self.stop_server()
        installed, other = self.root.port, free_low_port(below=self.root.port)
        # The account owns its settings now and names another low port for the next start.
        self.write_port(other)
        nobody = pwd.getpwnam("nobody")
        os.chown(os.path.join(self.root.service_folder, "Config.ini"), nobody.pw_uid, nobody.pw_gid)
        self.start_server()
        self.assertTrue(self.served())
        self.assertIn('"Not listening on port %d: port %d is below 1024 and the service was installed for port %d;'
                      ' listening on port %d"' % (other, other, installed, installed), self.log_lines(NAME))
        self.stop_server()


class EscapedProcessTest(IsolationTestCase):
    def test_a_process_that_leaves_its_services_group_still_ends_with_the_service(self):
        # The child makes a session of its own, out of the group the manager ends.
        escaping = '"/bin/sh" "-c" "setsid sleep 600 & echo child $!; exec sleep 600"'
        self.root.environment["TALVON_SCM_ANSWER_WAIT_MS"] = "300"
        self.assertEqual(self.root.tool("create", "Escaping", escaping)[0], 0)
        self.assertEqual(self.root.tool_error("start", "Escaping"), 1053)
        child = int(self.wait_for_log_line("Escaping", "child ").split()[1])
        self.root.wait_for_exit("Escaping")
        wait_until_ended(child)


class BoundedLogTest(IsolationTestCase):
    LIMIT = 64 * 1024

    def test_refused_requests_grow_the_services_log_by_a_bounded_amount(self):
        self.root.environment["TALVON_SCM_LOG_LIMIT"] = str(self.LIMIT)
        self.assertEqual(self.root.install_server()[0], 0)
        self.start_server()
        # A connection's refusals past the first few in an interval are only counted: many clients,
        # each logging what it may, fill the log.
        connections, per_connection = 40, 10
        pad = "A" * 2000

        async def scenario():
            for c in range(connections):
                client = await Client.connect(self)
                for i in range(per_connection):
                    reply = await client.request({"Command": "NOPE", "ID": "%d-%d" % (c, i), "Pad": pad})
                    assert reply["Result"] == "FAIL", reply
                await client.close()
        run(scenario())
        self.stop_server()
        logs = os.path.join(self.root.root, "ServiceManager")
        current = os.path.join(logs, NAME + ".log")
        old = os.path.join(logs, "Old", NAME + ".log")
        # Each refused request's echo is clipped, so each adds one short line...
        with open(old) as moved:
            refused = [line for line in moved.read().splitlines() if "Sending fail result" in line]
        self.assertTrue(refused)
        self.assertLess(max(len(line.encode()) for line in refused), 1200)
        # ...and three times the bound were sent through a file that kept within it, beside one old copy.
        self.assertGreater(connections * per_connection * len(pad), 3 * 2 * self.LIMIT)
        for path in (current, old):
            self.assertLessEqual(os.path.getsize(path), self.LIMIT, path)


@needs_root
class HandOverTest(NewAccountTestCase):
    def test_the_earlier_account_keeps_no_right_in_the_folders(self):
        for successor in ("another account", "the manager's own user"):
            with self.subTest(successor=successor):
                self.assertEqual(self.root.install_server("nobody", "secret")[0], 0)
                self.start_server()
                self.stop_server()
                self.open_everything_as("nobody")
                self.assertEqual(self.root.program(SERVER, "-u")[0], 0)
                account = [self.user, "secret"] if successor == "another account" else []
                self.assertEqual(self.root.install_server(*account)[0], 0)
                self.start_server()
                self.assertTrue(self.served())
                self.assert_closed_to("nobody")
                owner = pwd.getpwnam(self.user).pw_uid if account else os.geteuid()
                self.assertEqual(os.stat(os.path.join(self.root.service_folder, "Data")).st_uid, owner)
                self.stop_server()
                self.assertEqual(self.root.program(SERVER, "-u")[0], 0)

    def open_everything_as(self, account):
        """As the account could: everything it owns opened to all, Data opened to it by ACLs."""
        user = pwd.getpwnam(account).pw_uid
        for folder, names, files in os.walk(self.root.root):
            if folder.startswith(os.path.join(self.root.root, "ServiceManager")):
                continue
            for path in [folder] + [os.path.join(folder, name) for name in files]:
                if os.stat(path).st_uid == user:
                    os.chmod(path, 0o777 if os.path.isdir(path) else 0o666)
        data = os.path.join(self.root.service_folder, "Data")
        acl = acl_naming(user)
        try:
            os.setxattr(data, "system.posix_acl_access", acl)
        except OSError as error:
            self.skipTest("this file system keeps no ACLs: %s" % error)
        os.setxattr(data, "system.posix_acl_default", acl)

    def assert_closed_to(self, account):
        user = pwd.getpwnam(account).pw_uid
        # The folders above the service's hold only folders and may stay open to all for reading.
        open_to_all = {os.path.join(self.root.root, "ProgramData"), os.path.dirname(self.root.service_folder)}
        for name in ("ProgramData", "c", "Temp", "CrashReports"):
            for folder, names, files in os.walk(os.path.join(self.root.root, name)):
                for path in [folder] + [os.path.join(folder, entry) for entry in files]:
                    info = os.stat(path)
                    closed = 0o7022 if path in open_to_all else 0o7027
                    self.assertNotEqual(info.st_uid, user, path)
                    self.assertEqual(info.st_mode & closed, 0, "%s has mode %o" % (path, info.st_mode & 0o7777))
                    self.assertFalse([attribute for attribute in os.listxattr(path)
                                      if attribute.startswith("system.posix_acl")], path)

    def test_other_requests_do_not_wait_for_the_hand_over(self):
        self.assertEqual(self.root.install_server(self.user, "secret")[0], 0)
        self.start_server()
        self.stop_server()
        # What the account could plant: many entries the walk passes over, each one logged before.
        planted = os.path.join(self.root.root, "Temp", "planted")
        os.makedirs(planted)
        count = 60000
        for i in range(count):
            os.symlink("/etc/shadow", os.path.join(planted, str(i)))
        manager_log = os.path.join(self.root.root, "ServiceManager", "manager.log")
        size_before = os.path.getsize(manager_log)
        def asked_list():
            asked = time.monotonic()
            self.assertEqual(self.root.tool("list")[0], 0)
            return time.monotonic() - asked
        quiet = max(asked_list() for _ in range(3))
        waits = []
        began = time.monotonic()
        starting = subprocess.Popen([SERVER], env=self.root.environment, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        while starting.poll() is None:
            waits.append(asked_list())
        start_took = time.monotonic() - began
        self.assertEqual(starting.returncode, 0)
        self.root.wait_for_port()
        # Held by the walk, a list would wait for most of it.
        self.assertLess(max(waits), max(4 * quiet, start_took / 2), (waits, quiet, start_took))
        with open(manager_log) as log:
            log.seek(size_before)
            skipped = [line for line in log.read().splitlines() if "not handed to" in line]
        self.assertLessEqual(len(skipped), 6, skipped[:8])
        self.assertIn("talvon-scm: not handed to %s: %d entries in all" % (self.user, count), skipped)
        self.stop_server()
        self.assertEqual(self.root.program(SERVER, "-u")[0], 0)


if __name__ == "__main__":
    unittest.main()
