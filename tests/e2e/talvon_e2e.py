"""Starts the real server program on a free loopback port with a fresh TALVON_ROOT and talks to
it with python3-websockets. Every wait is bounded."""

import asyncio
import json
import os
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import websockets

SERVER = os.environ.get("TALVON_SERVER", "")
WAIT = 10.0

SERVICE_FOLDER = "ProgramData/Talvon/DravikTALVONForcePlateService"


def run(coroutine, timeout=60):
    """Runs a test's scenario, bounded as a whole."""
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


def acl_naming(user):
    """A POSIX ACL as the kernel keeps it in its attribute: owner, one named user, owning group,
    mask and others, each with every right."""
    entries = [(0x01, 7, 0xFFFFFFFF), (0x02, 7, user), (0x04, 7, 0xFFFFFFFF), (0x10, 7, 0xFFFFFFFF),
               (0x20, 7, 0xFFFFFFFF)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


def scenario_file(test_case, text):
    """The simulated plates' scenario in a file that lives as long as the test."""
    folder = test_case.enterContext(tempfile.TemporaryDirectory())
    path = os.path.join(folder, "plates.ini")
    with open(path, "w") as scenario:
        scenario.write(text)
    return path


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def strict_json(text):
    """Python's json module, refusing NaN and Infinity, which JSON does not have."""
    def refuse(constant):
        raise ValueError("not JSON: " + constant)
    return json.loads(text, parse_constant=refuse)


class ServerProcess:
    """The server in a console run (-e), with its own root folder."""

    def __init__(self, extra_config="", environment=None, working_directory=None, start=True):
        # Run in the child before the program starts, e.g. to set a resource limit.
        self.preexec_fn = None
        # None: the test's own.
        self.working_directory = working_directory
        self.root_holder = tempfile.TemporaryDirectory(prefix="talvon-e2e-")
        self.root = self.root_holder.name
        self.port = free_port()
        self.service_folder = os.path.join(self.root, SERVICE_FOLDER)
        os.makedirs(self.service_folder)
        with open(self.config_path, "w") as config:
            config.write("[General]\nServerPort=%d\n%s" % (self.port, extra_config))
        self.environment = dict(os.environ)
        self.environment["TALVON_ROOT"] = self.root
        self.environment.update(environment or {})
        self.log_path = os.path.join(self.root, "server.log")
        if start:
            self.start()

    def start(self):
        self.log = open(self.log_path, "ab")
        self.process = subprocess.Popen([SERVER, "-e"], env=self.environment, stdout=self.log,
                                        stderr=subprocess.STDOUT, preexec_fn=self.preexec_fn,
                                        cwd=self.working_directory)
        self.wait_for_port(self.port)

    def restart(self, port):
        """Ends the run (its exit code is returned) and starts the program again on the same files."""
        code = self.end()
        self.port = port
        self.start()
        return code

    @property
    def config_path(self):
        return os.path.join(self.service_folder, "Config.ini")

    @property
    def data_folder(self):
        return os.path.join(self.service_folder, "Data")

    @property
    def url(self):
        return "ws://127.0.0.1:%d/" % self.port

    def wait_for_port(self, port, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the server ended early:\n" + self.output())
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.02)
        raise TimeoutError("the server does not listen on %d:\n%s" % (port, self.output()))

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def peak_memory_kib(self):
        """The program's peak resident memory so far (VmHWM), in KiB."""
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmHWM")

    def end(self):
        """Interrupts the program as Ctrl+C would and returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        return self.process.returncode

    def stop(self):
        """Ends the program and removes its files; returns its exit code."""
        code = self.end()
        self.root_holder.cleanup()
        return code


class ServerTestCase(unittest.TestCase):
    """A fresh server for each test, which must end cleanly."""

    def setUp(self):
        self.server = ServerProcess()

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0)


class SimControl:
    """The simulated plates' control socket (TALVON_SIM_CONTROL) of a server process."""

    def __init__(self, server, name="simulator.sock"):
        self.path = os.path.join(server.root, name)

    def send(self, command, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.path):
            if time.monotonic() > deadline:
                raise TimeoutError("no control socket at " + self.path)
            time.sleep(0.02)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as channel:
            channel.settimeout(timeout)
            channel.connect(self.path)
            channel.sendall((command + "\n").encode())
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = channel.recv(4096)
                if not chunk:
                    break
                answer += chunk
        answer = answer.decode().strip()
        if not answer.startswith("OK"):
            raise RuntimeError("%s: %s" % (command, answer))
        return answer


class Client:
    """One WebSocket client that checks every message it receives with a strict JSON parser."""

    def __init__(self, connection):
        self.connection = connection

    @classmethod
    async def connect(cls, server):
        connection = await asyncio.wait_for(websockets.connect(server.url, max_size=None), WAIT)
        return cls(connection)

    async def send(self, message):
        await self.connection.send(message if isinstance(message, (str, bytes)) else json.dumps(message))

    async def receive(self, timeout=WAIT):
        text = await asyncio.wait_for(self.connection.recv(), timeout)
        return strict_json(text)

    async def request(self, message):
        """Sends a request and returns its ACK, the next message."""
        await self.send(message)
        return await self.receive()

    async def begin(self, request, timeout=WAIT):
        """BEGIN, repeated while the last test is still being reset (about 30 ms) or its files keep
        the server busy; returns the ACK."""
        deadline = time.monotonic() + timeout
        while True:
            reply = await self.request(request)
            if reply.get("Reason") != "Test already running":
                return reply
            if time.monotonic() > deadline:
                raise AssertionError("the processor never became idle")
            await asyncio.sleep(0.02)

    async def get_config(self):
        """Sends GETCONFIG; returns its ACK and the CONFIG message that follows."""
        ack = await self.request({"Command": "GETCONFIG", "ID": "g"})
        return ack, await self.receive()

    async def receive_until(self, predicate, timeout=WAIT):
        """Messages up to and including the first that satisfies the predicate."""
        deadline = time.monotonic() + timeout
        messages = []
        while True:
            message = await self.receive(max(0.01, deadline - time.monotonic()))
            messages.append(message)
            if predicate(message):
                return messages

    async def live_status(self, predicate, timeout=20):
        """The first STATUS message that satisfies the predicate, from a stream started for it and
        stopped after."""
        await self.send({"Command": "STARTSTATUS", "ID": "live", "ResponseRate": 50})
        messages = await self.receive_until(lambda m: m["Command"] == "STATUS" and predicate(m), timeout)
        await self.send({"Command": "STOPSTATUS", "ID": "live"})
        await self.receive_until(lambda m: m["Command"] == "ACK" and m["ID"] == "live")
        return messages[-1]

    async def stored_results(self, test_id, timeout=WAIT):
        """The RESULTS message with force data of a test, asked for until the test is stored."""
        deadline = time.monotonic() + timeout
        while True:
            reply = await self.request({"Command": "GETRESULTS", "ID": test_id, "IncludeForceData": True})
            if reply["Result"] == "OK":
                return (await self.receive_until(lambda m: m["Command"] == "RESULTS"))[-1]
            if reply.get("Reason") != "No test results for given id" or time.monotonic() > deadline:
                raise AssertionError("no results for %s: %s" % (test_id, reply))
            await asyncio.sleep(0.02)

    async def expect_silence(self, seconds):
        try:
            message = await asyncio.wait_for(self.connection.recv(), seconds)
        except asyncio.TimeoutError:
            return None
        return message

    async def close(self):
        await self.connection.close()
