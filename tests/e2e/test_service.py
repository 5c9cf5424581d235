"""The server program and a probe service under the real service manager (talvon-scm): install,
start, pause, resume, commands, stop and uninstall through the command line, seen with talvon-sc;
the account, environment, working folder and umask a service gets; the reasons of failures.
Each test has its own root, whose manager and services are ended with it."""

import asyncio
import os
import pwd
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from talvon_e2e import SERVICE_FOLDER, WAIT, Client, SimControl, free_port, run

SERVER = os.environ.get("TALVON_SERVER", "")
TOOL = os.environ.get("TALVON_SC", "")
PROBE = os.environ.get("TALVON_PROBE_SERVICE", "")
NAME = "DravikTalvonFPService"
PROBE_NAME = "TalvonProbeService"
STOPPED, RUNNING, PAUSED = 1, 4, 7


class ServiceRoot:
    """A fresh TALVON_ROOT with the server's settings; runs programs and the tool in it."""

    def __init__(self):
        self.holder = tempfile.TemporaryDirectory(prefix="talvon-service-")
        self.root = self.holder.name
        self.port = free_port()
        self.service_folder = os.path.join(self.root, SERVICE_FOLDER)
        os.makedirs(self.service_folder)
        with open(os.path.join(self.service_folder, "Config.ini"), "w") as config:
            config.write("[General]\nServerPort=%d\n" % self.port)
        self.environment = dict(os.environ, TALVON_ROOT=self.root, TALVON_SIM_CONTROL="simulator.sock")
        self.url = "ws://127.0.0.1:%d/" % self.port

    def program(self, binary, *arguments, umask=None, cwd=None):
        """Runs a command line of the program; returns (exit code, stdout, stderr)."""
        done = subprocess.run([binary, *arguments], env=self.environment, capture_output=True, timeout=60, cwd=cwd,
                              preexec_fn=None if umask is None else lambda: os.umask(umask))
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def install_server(self, *arguments, **how):
        """Installs the server with its simulated plates' control socket named in its environment."""
        answer = self.program(SERVER, "-i", *arguments, **how)
        if answer[0] == 0:
            assert self.tool("environment", NAME, "TALVON_SIM_CONTROL=simulator.sock")[0] == 0
        return answer

    def tool(self, *arguments):
        done = subprocess.run([TOOL, *arguments], env=self.environment, capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode()

    def tool_error(self, *arguments):
        """The manager's error code for a request of the tool; 0 when it succeeded."""
        done = subprocess.run([TOOL, *arguments], env=self.environment, capture_output=True, timeout=60)
        if done.returncode == 0:
            return 0
        return int(done.stderr.decode().rsplit("error ", 1)[1])

    def query(self, name):
        code, out = self.tool("query", name)
        if code != 0:
            return None
        return dict(line.split(" ", 1) if " " in line else (line, "") for line in out.splitlines())

    def wait_for_state(self, name, state, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            answer = self.query(name)
            if answer and int(answer["state"]) == state:
                return answer
            time.sleep(0.02)
        raise AssertionError("%s did not reach state %d: %s" % (name, state, self.query(name)))

    def wait_for_exit(self, name, timeout=WAIT):
        """The service's state once its process has ended (it may report stopped a little before)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            answer = self.query(name)
            if answer and int(answer["state"]) == STOPPED and answer["last-exit"]:
                return answer
            time.sleep(0.02)
        raise AssertionError("the process of %s did not end: %s" % (name, self.query(name)))

    def port_open(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def wait_for_port(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not self.port_open():
            if time.monotonic() > deadline:
                raise AssertionError("nothing listens on %d" % self.port)
            time.sleep(0.02)

    def probe_lines(self):
        try:
            with open(os.path.join(self.root, "probe.txt")) as notes:
                return notes.read().splitlines()
        except FileNotFoundError:
            return []

    def close(self):
        """Ends every service process of the root, then its manager, then removes the root."""
        for name in (NAME, PROBE_NAME):
            answer = self.query(name)
            if answer and int(answer["pid"]) > 0:
                os.kill(int(answer["pid"]), signal.SIGKILL)
                self.wait_for_state(name, STOPPED)
        self.tool("shutdown")
        self.holder.cleanup()


class ServiceTestCase(unittest.TestCase):
    def setUp(self):
        self.root = ServiceRoot()
        self.addCleanup(self.root.close)

    def served(self):
        """True when a WebSocket client of the service gets its settings."""
        async def scenario():
            client = await asyncio.wait_for(Client.connect(self), WAIT)
            ack, config = await client.get_config()
            await client.close()
            return ack["Result"] == "OK" and config["ServerPort"] == self.root.port
        return run(scenario())

    @property
    def url(self):
        return self.root.url

    def frames_sent(self):
        answer = SimControl(self.root).send("stats")
        return int(answer.split("frames=")[1].split()[0])

    def streaming(self):
        """True when the plates send frames, i.e. the device library has them open."""
        first = self.frames_sent()
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            if self.frames_sent() != first:
                return True
            time.sleep(0.05)
        return False


class InstallTest(ServiceTestCase):
    def test_install_query_and_uninstall(self):
        code, out, err = self.root.program(SERVER, "-i")
        self.assertEqual((code, out, err), (0, "The service %s has been installed under: %s" % (NAME, SERVER), ""))
        self.assertEqual(self.root.program(SERVER, "-v"),
                         (0, "The service %s is installed and is not running." % NAME, ""))
        self.assertEqual(self.root.program(SERVER, "-i"), (0, "", "The service %s is already installed" % NAME))
        config = self.root.query(NAME)
        # Demand start, own process without the interactive bit, the description, delayed start, quoted path.
        self.assertEqual((config["start"], config["type"]), ("3", "16"))
        self.assertEqual(config["description"], "Dravik TALVON ForcePlate Service")
        self.assertEqual(config["delayed-auto-start"], "1")
        self.assertEqual(config["binary-path"], '"%s"' % SERVER)
        self.assertEqual(self.root.tool("list"), (0, "%s STOPPED\n" % NAME))

        self.root.tool("shutdown")
        # A new manager reads the same database.
        self.assertEqual(self.root.program(SERVER, "-v"),
                         (0, "The service %s is installed and is not running." % NAME, ""))
        self.assertEqual(self.root.program(SERVER, "-u"), (0, "The service %s has been uninstalled." % NAME, ""))
        self.assertEqual(self.root.program(SERVER, "-v"),
                         (0, "The service %s is not installed and is not running." % NAME, ""))

    def test_a_relative_root_is_the_same_folder_for_the_manager(self):
        # The manager works from "/": a relative root must reach it as the folder the caller meant.
        parent, name = os.path.split(self.root.root)
        stray = os.path.join("/", name)
        done = subprocess.run([TOOL, "list"], env=dict(self.root.environment, TALVON_ROOT=name), cwd=parent,
                              capture_output=True, timeout=60)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", stray]))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.root.root, "ServiceManager", "manager.sock")))
        self.assertFalse(os.path.exists(stray))

    def test_a_start_without_the_service_installed_fails(self):
        self.assertEqual(self.root.program(SERVER), (252, "", "The service %s could not start (The specified service "
                                                              "does not exist as an installed service.)" % NAME))


class ServerServiceTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        # A RAW test records from its first sample.
        with open(os.path.join(self.root.service_folder, "Config.ini"), "a") as config:
            config.write("AutostartStillnessSeconds=0\n")
        self.assertEqual(self.root.install_server()[0], 0)
        # Outside the manager, the program asks the manager to start the service and ends.
        self.assertEqual(self.root.program(SERVER), (0, "", ""))
        self.root.wait_for_state(NAME, RUNNING)
        self.root.wait_for_port()

    def test_start_pause_resume_and_commands(self):
        self.assertEqual(self.root.program(SERVER, "-v"),
                         (0, "The service %s is installed and is running." % NAME, ""))
        self.assertTrue(self.served())
        self.assertTrue(self.streaming())

        self.assertEqual(self.root.program(SERVER, "-p"), (0, "", ""))
        self.root.wait_for_state(NAME, PAUSED)
        self.assertFalse(self.root.port_open())
        self.assertFalse(self.streaming())
        self.assertEqual(self.root.program(SERVER, "-v"),
                         (0, "The service %s is installed and is running." % NAME, ""))

        self.assertEqual(self.root.program(SERVER, "-r"), (0, "", ""))
        self.root.wait_for_state(NAME, RUNNING)
        self.root.wait_for_port()
        self.assertTrue(self.served())
        self.assertTrue(self.streaming())

        for command in ("2", "200", "text"):
            self.assertEqual(self.root.program(SERVER, "-c", command), (0, "", ""))
        self.assertEqual(int(self.root.query(NAME)["state"]), RUNNING)

    async def begin_recording(self, test_id):
        """A client that runs an unlimited RAW test which has recorded some samples."""
        client = await Client.connect(self)
        ack = await client.request({"Command": "BEGIN", "ID": test_id, "JumpType": "RAW", "MaxSamples": 0})
        self.assertEqual(ack["Result"], "OK", ack)
        await client.receive_until(lambda m: m.get("Status") == "protocolinprogress" and m["SamplesCollected"] >= 200)
        return client

    def test_stop_while_a_test_runs_keeps_the_recording_for_the_next_start(self):
        async def scenario():
            client = await self.begin_recording("stopped")
            # A program run as the machine allows it now: the reference for the stop's own time.
            started = time.monotonic()
            await asyncio.to_thread(self.root.program, SERVER, "-v")
            querying = time.monotonic() - started
            started = time.monotonic()
            code, out, err = await asyncio.to_thread(self.root.program, SERVER, "-t")
            self.assertEqual((code, out), (0, ""))
            self.assertNotIn("could not be stopped", err)
            # Well under 2.5 s on a quiet machine, and far from the 30 s a stop waits for a service
            # that does not end.
            self.assertLess(time.monotonic() - started, 2.5 + 5 * querying)
            with self.assertRaises(Exception):
                while True:
                    await client.receive(timeout=5)
        run(scenario())
        answer = self.root.wait_for_exit(NAME)
        self.assertEqual((answer["exit-code"], answer["last-exit"]), ("0", "exit 0"))
        self.assertFalse(self.root.port_open())
        # Every record is on the disk, and the test is not stored as if it were complete.
        data = os.path.join(self.root.service_folder, "Data")
        self.assertEqual(sorted(os.listdir(data)), ["stopped.data.recording", "stopped.info.recording"])
        recorded, partial = divmod(os.path.getsize(os.path.join(data, "stopped.data.recording")), 24)
        self.assertEqual(partial, 0)
        self.assertGreaterEqual(recorded, 200)

        # The next start stores it as an interrupted test.
        self.assertEqual(self.root.program(SERVER), (0, "", ""))
        self.root.wait_for_port()

        async def after_restart():
            client = await Client.connect(self)
            results = await client.stored_results("stopped")
            self.assertEqual((results["Result"], results["Reason"], results["Samples"], len(results["FZ"])),
                             ("FAIL", "The recording was interrupted before the test completed", recorded, recorded))
            await client.close()
        run(after_restart())

    def test_pause_ends_the_running_test_and_stores_it(self):
        async def scenario():
            client = await self.begin_recording("paused")
            code, out, err = await asyncio.to_thread(self.root.program, SERVER, "-p")
            self.assertEqual((code, out, err), (0, "", ""))
            with self.assertRaises(Exception):
                while True:
                    await client.receive(timeout=5)
        run(scenario())
        self.root.wait_for_state(NAME, PAUSED)
        self.assertEqual(self.root.program(SERVER, "-r"), (0, "", ""))
        self.root.wait_for_state(NAME, RUNNING)
        self.root.wait_for_port()

        async def after_resume():
            client = await Client.connect(self)
            results = await client.stored_results("paused")
            data = os.path.join(self.root.service_folder, "Data")
            recorded = os.path.getsize(os.path.join(data, "paused.data")) // 24
            self.assertGreaterEqual(recorded, 200)
            self.assertEqual((results["Result"], results["Samples"], len(results["FZ"])), ("OK", recorded, recorded))
            self.assertEqual(sorted(os.listdir(data)), ["paused.data", "paused.data.csv", "paused.info"])
            await client.close()
        run(after_resume())

    def test_a_killed_service_is_reported_stopped_and_starts_again(self):
        pid = int(self.root.query(NAME)["pid"])
        os.kill(pid, signal.SIGKILL)
        answer = self.root.wait_for_exit(NAME)
        self.assertEqual((answer["exit-code"], answer["last-exit"]), ("1067", "signal 9"))
        self.assertEqual(self.root.program(SERVER, "-v"),
                         (0, "The service %s is installed and is not running." % NAME, ""))
        code, _ = self.root.tool("start", NAME)
        self.assertEqual(code, 0)
        self.root.wait_for_port()
        self.assertTrue(self.served())
        # A second start of a running service is refused, and says why.
        self.assertEqual(self.root.tool_error("start", NAME), 1056)
        self.assertEqual(self.root.program(SERVER), (252, "", "The service %s could not start (An instance of the "
                                                              "service is already running.)" % NAME))

    def test_an_uninstalled_running_service_is_still_seen_and_stopped_then_removed(self):
        self.assertEqual(self.root.program(SERVER, "-u"), (0, "The service %s has been uninstalled." % NAME, ""))
        self.assertEqual(self.root.program(SERVER, "-v"),
                         (0, "The service %s is installed and is running." % NAME, ""))
        self.assertTrue(self.served())
        self.assertEqual(self.root.program(SERVER, "-u"), (255, "", "The service %s could not be uninstalled. (The "
                                                                    "specified service has been marked for deletion.)" % NAME))
        self.assertEqual(self.root.tool_error("start", NAME), 1072)
        self.assertEqual(self.root.program(SERVER, "-t"), (0, "", ""))
        # It goes once its process has ended.
        deadline = time.monotonic() + WAIT
        while self.root.query(NAME):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        self.assertEqual(self.root.program(SERVER, "-v"),
                         (0, "The service %s is not installed and is not running." % NAME, ""))
        self.assertEqual(self.root.tool("list"), (0, ""))
        # The name is free again.
        self.assertEqual(self.root.install_server()[0], 0)

    def test_the_deletion_mark_outlives_the_manager(self):
        pid = int(self.root.query(NAME)["pid"])
        self.assertEqual(self.root.program(SERVER, "-u")[0], 0)
        # The manager ends while the service runs; the service stops as its manager goes.
        self.assertEqual(self.root.tool("shutdown")[0], 0)
        wait_until_ended(pid)
        self.assertEqual(self.root.program(SERVER, "-v"),
                         (0, "The service %s is not installed and is not running." % NAME, ""))
        self.assertEqual(self.root.tool("list"), (0, ""))

    def test_failures_say_why_and_nothing_stale(self):
        self.assertEqual(self.root.program(SERVER, "-t"), (0, "", ""))
        self.root.wait_for_exit(NAME)
        reason = "(The service has not been started.)"
        self.assertEqual(self.root.program(SERVER, "-t"),
                         (0, "", "stopping %s\nThe service could not be stopped. %s\n" % (reason, reason)))
        self.assertEqual(self.root.program(SERVER, "-i"), (0, "", "The service %s is already installed" % NAME))
        self.root.program(SERVER, "-u")
        self.assertEqual(self.root.program(SERVER, "-t"), (0, "", "The service could not be stopped. (The specified "
                                                                  "service does not exist as an installed service.)\n"))


def wait_until_ended(pid):
    """Waits until a process (not this one's child) has gone or become a zombie."""
    deadline = time.monotonic() + WAIT
    while True:
        try:
            with open("/proc/%d/stat" % pid) as stat:
                if stat.read().split()[2] == "Z":
                    return
        except FileNotFoundError:
            return
        if time.monotonic() > deadline:
            raise AssertionError("process %d did not end" % pid)
        time.sleep(0.02)


def process_environment(pid):
    with open("/proc/%d/environ" % pid, "rb") as environ:
        return dict(entry.decode().split("=", 1) for entry in environ.read().split(b"\0") if entry)


def process_status(pid):
    with open("/proc/%d/status" % pid) as status:
        return dict(line.split(":", 1) for line in status.read().splitlines())


class ServiceProcessTest(ServiceTestCase):
    def test_a_service_starts_with_a_defined_environment_folder_and_umask(self):
        # The manager is started by this install, from an environment, folder and umask of its own.
        self.root.environment["TALVON_CALLERS_OWN"] = "not for services"
        self.assertEqual(self.root.install_server(umask=0, cwd=self.root.root)[0], 0)
        self.assertEqual(self.root.program(SERVER, umask=0), (0, "", ""))
        pid = int(self.root.wait_for_state(NAME, RUNNING)["pid"])
        self.root.wait_for_port()
        user = pwd.getpwuid(os.getuid())
        self.assertEqual(process_environment(pid), {
            "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
            "HOME": user.pw_dir, "USER": user.pw_name, "TALVON_ROOT": self.root.root,
            "TALVON_SIM_CONTROL": "simulator.sock", "TALVON_SCM_CHANNEL": "3:%d" % pid})
        self.assertEqual(os.readlink("/proc/%d/cwd" % pid), os.path.dirname(SERVER))
        self.assertEqual(process_status(pid)["Umask"].strip(), "0027")
        self.assertTrue(self.served())


class AccountTest(ServiceTestCase):
    def test_an_account_that_is_no_user_is_refused_and_nothing_is_installed(self):
        for account in (".\\no-such-user-of-talvon", "ELSEWHERE\\no-such-user-of-talvon"):
            self.assertEqual(self.root.program(SERVER, "-i", account, "secret"), (255, "", (
                "The service %s could not be installed. (The account name is invalid or does not exist, or the "
                "password is invalid for the account name specified.)" % NAME)), account)
            self.assertEqual(self.root.program(SERVER, "-v"),
                             (0, "The service %s is not installed and is not running." % NAME, ""))

    def test_the_service_runs_as_the_account_it_was_installed_under(self):
        nobody = pwd.getpwnam("nobody")
        if os.geteuid() != 0:
            # Any user but this one is refused by a manager that is not root.
            self.assertEqual(self.root.program(SERVER, "-i", "root", "secret"), (255, "", (
                "The service %s could not be installed. (A required privilege is not held by the client.)" % NAME)))
            self.assertEqual(self.root.tool("list"), (0, ""))
            return
        # The account must be able to reach the root; the server's folders in it are handed over.
        os.chmod(self.root.root, 0o755)
        self.assertEqual(self.root.install_server("nobody", "secret")[0], 0)
        # As the tool shows it, with its backslash escaped.
        self.assertEqual(self.root.query(NAME)["account"], ".\\\\nobody")
        with open(os.path.join(self.root.root, "ServiceManager", "services.db"), "rb") as database:
            self.assertNotIn(b"secret", database.read())
        self.assertEqual(self.root.program(SERVER), (0, "", ""))
        pid = int(self.root.wait_for_state(NAME, RUNNING)["pid"])
        self.root.wait_for_port()
        status = process_status(pid)
        self.assertEqual(status["Uid"].split(), [str(nobody.pw_uid)] * 4)
        self.assertEqual(status["Gid"].split(), [str(nobody.pw_gid)] * 4)
        self.assertEqual(process_environment(pid)["HOME"], nobody.pw_dir)

        async def scenario():
            client = await asyncio.wait_for(Client.connect(self), WAIT)
            ack = await client.request({"Command": "CONFIG", "ID": "c", "KeepResultsAge": 30})
            await client.close()
            return ack["Result"]
        self.assertEqual(run(scenario()), "OK")
        self.assertEqual(self.root.program(SERVER, "-t"), (0, "", ""))
        self.assertEqual(self.root.wait_for_exit(NAME)["last-exit"], "exit 0")
        # Settings are saved off the thread that answers, and at the latest by the stop.
        config = os.path.join(self.root.service_folder, "Config.ini")
        self.assertIn("KeepResultsAge=30", open(config).read())
        self.assertEqual(os.stat(config).st_uid, nobody.pw_uid)


class ProbeServiceTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.assertEqual(self.root.program(PROBE, "-i")[0], 0)

    def test_parameters_and_commands_reach_the_application_on_its_main_thread(self):
        self.assertEqual(self.root.program(PROBE, "first", "second word"), (0, "", ""))
        self.root.wait_for_state(PROBE_NAME, RUNNING)
        self.assertEqual(self.root.program(PROBE, "-c", "2"), (0, "", ""))
        self.assertEqual(self.root.program(PROBE, "-c", "200"), (0, "", ""))
        self.assertEqual(self.root.program(PROBE, "-c", "127"), (0, "", ""))
        self.assertEqual(self.root.program(PROBE, "-t"), (0, "", ""))
        self.assertEqual(self.root.probe_lines(), [
            "start %s first second word (main)" % PROBE_NAME, "command 2 (main)", "command 127 (main)",
            "stop (main)"])

    def test_a_slow_stop_reports_failure_and_the_service_stops_anyway(self):
        self.assertEqual(self.root.tool("start", PROBE_NAME, "slow-stop")[0], 0)
        self.root.wait_for_state(PROBE_NAME, RUNNING)
        code, out, err = self.root.program(PROBE, "-t")
        self.assertEqual((code, out), (0, ""))
        self.assertIn("The service could not be stopped.", err)
        answer = self.root.wait_for_exit(PROBE_NAME)
        self.assertEqual(answer["last-exit"], "exit 0")

    def test_a_service_that_withdraws_stop_or_is_still_starting_refuses_the_control(self):
        self.assertEqual(self.root.tool("start", PROBE_NAME, "no-stop")[0], 0)
        self.root.wait_for_state(PROBE_NAME, RUNNING)
        self.wait_for_accepted(2)
        self.assertEqual(self.root.tool_error("stop", PROBE_NAME), 1052)
        self.assertEqual(self.root.tool("pause", PROBE_NAME)[0], 0)
        os.kill(int(self.root.query(PROBE_NAME)["pid"]), signal.SIGKILL)
        self.root.wait_for_state(PROBE_NAME, STOPPED)

        self.assertEqual(self.root.tool("start", PROBE_NAME, "slow-start")[0], 0)
        self.assertEqual(int(self.root.query(PROBE_NAME)["state"]), 2)
        self.assertEqual(self.root.tool_error("pause", PROBE_NAME), 1061)
        self.assertEqual(self.root.tool("control", PROBE_NAME, "4")[0], 0)
        self.root.wait_for_state(PROBE_NAME, RUNNING)

    def wait_for_accepted(self, accepted):
        deadline = time.monotonic() + WAIT
        while int(self.root.query(PROBE_NAME)["accepted"]) != accepted:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)

    def test_automatic_services_start_with_the_manager_and_stop_when_it_ends(self):
        self.root.program(PROBE, "-u")
        self.root.environment["TALVON_PROBE_AUTOMATIC"] = "1"
        self.assertEqual(self.root.program(PROBE, "-i")[0], 0)
        self.assertEqual(self.root.query(PROBE_NAME)["start"], "2")
        self.assertEqual(self.root.tool("shutdown")[0], 0)
        # The next caller starts the manager, which starts the service.
        answer = self.root.wait_for_state(PROBE_NAME, RUNNING)
        pid = int(answer["pid"])
        self.assertEqual(self.root.tool("shutdown")[0], 0)
        wait_until_ended(pid)
        self.assertEqual(self.root.probe_lines(), ["start %s (main)" % PROBE_NAME, "stop (main)"])

    def test_controls_the_service_does_not_accept_or_cannot_take_now(self):
        self.assertEqual(self.root.tool_error("control", PROBE_NAME, "1"), 1062)
        self.assertEqual(self.root.tool("start", PROBE_NAME)[0], 0)
        self.root.wait_for_state(PROBE_NAME, RUNNING)
        self.assertEqual(self.root.tool_error("control", PROBE_NAME, "5"), 87)
        self.assertEqual(self.root.tool("pause", PROBE_NAME)[0], 0)
        self.root.wait_for_state(PROBE_NAME, PAUSED)
        self.assertEqual(self.root.tool("continue", PROBE_NAME)[0], 0)
        self.root.wait_for_state(PROBE_NAME, RUNNING)
        self.assertEqual(self.root.tool("stop", PROBE_NAME)[0], 0)
        self.root.wait_for_state(PROBE_NAME, STOPPED)


class UnansweredControlTest(ServiceTestCase):
    def test_a_service_that_does_not_answer_in_time_gives_1053(self):
        self.root.environment["TALVON_SCM_ANSWER_WAIT_MS"] = "300"
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "silent_service.py")
        binary_path = '"/usr/bin/python3" "%s"' % script
        self.assertEqual(self.root.tool("create", "Silent", binary_path)[0], 0)
        self.assertEqual(self.root.tool("start", "Silent")[0], 0)
        self.root.wait_for_state("Silent", RUNNING)
        self.assertEqual(self.root.tool_error("stop", "Silent"), 1053)
        # Still running as far as the manager knows; it ends with the test's clean-up.
        self.assertEqual(int(self.root.query("Silent")["state"]), RUNNING)
        pid = int(self.root.query("Silent")["pid"])
        os.kill(pid, signal.SIGKILL)
        self.root.wait_for_state("Silent", STOPPED)
        self.assertEqual(self.root.tool("delete", "Silent")[0], 0)
        self.assertEqual(self.root.tool("list"), (0, ""))


if __name__ == "__main__":
    unittest.main()
