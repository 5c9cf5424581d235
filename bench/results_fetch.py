#!/usr/bin/python3
"""How fast the real server sends a stored test's RESULTS message with its force data, and what it
costs: for stored tests of 300,000 and 3,000,000 samples (6 channels), each fetched by
python3-websockets while a second client (a process of its own) sends GETCONFIG every 50 ms, it
prints the time to the message's last byte, the message's size and rate, the server's peak
resident memory (VmHWM) and the longest GETCONFIG round trip. Each size gets a fresh server, so
that its peak is its own.

    bench/results_fetch.py [path/to/DravikTalvonFPServer]      (or TALVON_SERVER)

Run by hand: it is not a test and asserts nothing."""

import asyncio
import json
import math
import multiprocessing
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from array import array

import websockets

SIZES = [300000, 3000000]
CHANNELS = ["FX", "FY", "FZ", "MX", "MY", "MZ"]
SERVICE_FOLDER = "ProgramData/Talvon/DravikTALVONForcePlateService"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write_stored_test(folder, samples):
    """A completed RAW test: a +-800 N sine on FZ, smaller waves on the other channels."""
    records = array("f", bytes(4 * len(CHANNELS) * samples))
    for index, (period, amplitude) in enumerate([(1009, 12.5), (997, 3.25), (1999, 800.0), (1013, 0.0123),
                                                 (1021, 0.00042), (1031, 1.5)]):
        # One period computed, then repeated: computing every sample would take longer than the fetch.
        table = array("f", (amplitude * math.sin(2 * math.pi * i / period) for i in range(period)))
        column = table * (samples // period + 1)
        records[index::len(CHANNELS)] = column[:samples]
    if sys.byteorder == "big":
        records.byteswap()
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "bench.data"), "wb") as data:
        records.tofile(data)
    info = {"Channels": CHANNELS, "ID": "bench", "Input": {"MaxMSOffPlate": 0, "MaxSamples": 0},
            "JumpType": "RAW", "RecordValues": len(CHANNELS), "Result": "OK", "Samples": samples}
    with open(os.path.join(folder, "bench.info"), "w") as info_file:
        json.dump(info, info_file)


def start_server(program, root, port):
    service = os.path.join(root, SERVICE_FOLDER)
    os.makedirs(service)
    with open(os.path.join(service, "Config.ini"), "w") as config:
        config.write("[General]\nServerPort=%d\n" % port)
    log = open(os.path.join(root, "server.log"), "wb")
    process = subprocess.Popen([program, "-e"], env=dict(os.environ, TALVON_ROOT=root), stdout=log,
                               stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while True:
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            raise RuntimeError("the server does not listen; see " + log.name)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return process, os.path.join(service, "Data")
        except OSError:
            time.sleep(0.02)


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


async def ping_config(url, stopping, started):
    """GETCONFIG every 50 ms until stopped; returns the longest round trip to the CONFIG message."""
    longest = 0.0
    async with websockets.connect(url) as client:
        started.set()
        while not stopping.is_set():
            sent = time.monotonic()
            await client.send(json.dumps({"Command": "GETCONFIG", "ID": "g"}))
            while json.loads(await asyncio.wait_for(client.recv(), 30))["Command"] != "CONFIG":
                pass
            longest = max(longest, time.monotonic() - sent)
            await asyncio.sleep(0.05)
    return longest


def pinger_process(url, stopping, started, result):
    # A process of its own, so that the fetching client's pauses (joining a 430 MB message) are
    # not counted as the server's.
    result.put(asyncio.run(ping_config(url, stopping, started)))


async def fetch(url):
    """Returns the time from the request to the RESULTS message's last byte and its size."""
    async with websockets.connect(url, max_size=None) as client:
        started = time.monotonic()
        await client.send(json.dumps({"Command": "GETRESULTS", "ID": "bench", "IncludeForceData": True}))
        ack = json.loads(await asyncio.wait_for(client.recv(), 30))
        if ack["Result"] != "OK":
            raise RuntimeError("GETRESULTS failed: %r" % ack)
        message = await asyncio.wait_for(client.recv(), 600)
        elapsed = time.monotonic() - started
    return elapsed, len(message)  # the message is ASCII


def fetch_while_pinged(url):
    """fetch() while another process sends GETCONFIG; adds the longest GETCONFIG round trip."""
    stopping, started, result = multiprocessing.Event(), multiprocessing.Event(), multiprocessing.Queue()
    pinger = multiprocessing.Process(target=pinger_process, args=(url, stopping, started, result))
    pinger.start()
    try:
        if not started.wait(10):
            raise RuntimeError("the GETCONFIG client did not connect")
        elapsed, size = asyncio.run(fetch(url))
        stopping.set()
        return elapsed, size, result.get(timeout=60)
    finally:
        stopping.set()
        pinger.join(10)


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TALVON_SERVER", "")
    if not program:
        sys.exit(__doc__)
    print("%10s %12s %12s %10s %16s %18s" % ("samples", "message MB", "last byte s", "MB/s", "server peak MB",
                                              "longest GETCONFIG"))
    for samples in SIZES:
        with tempfile.TemporaryDirectory(prefix="talvon-bench-") as root:
            port = free_port()
            process, data_folder = start_server(program, root, port)
            try:
                write_stored_test(data_folder, samples)
                try:
                    elapsed, size, longest = fetch_while_pinged("ws://127.0.0.1:%d/" % port)
                except websockets.exceptions.ConnectionClosed as closed:
                    print("%10d   the server dropped the connection before the last byte (%s), peak %.1f MB"
                          % (samples, closed, peak_memory_kib(process.pid) / 1024))
                    continue
                peak = peak_memory_kib(process.pid)
            finally:
                process.send_signal(signal.SIGINT)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        print("%10d %12.1f %12.2f %10.1f %16.1f %15.0f ms" % (samples, size / 1e6, elapsed, size / 1e6 / elapsed,
                                                              peak / 1024, longest * 1000))


if __name__ == "__main__":
    main()
