#!/usr/bin/python3
"""The speed claims side by side on this machine: runs the C++ benchmarks of bench/ and times
scipy.signal.filtfilt and scipy.signal.butter on the signals the C++ filter benchmark uses (the same
splitmix64 noise), and prints each figure with what runs (blocks or one piece, how many threads),
its reference, SciPy where there is one, else the goal, and the ratio (above 1: ahead).

The machine may be busy with other work, which slows whatever runs at that moment: so the figures
are taken in rounds, each round running every C++ benchmark once and timing SciPy right after it,
and the best of the rounds counts, for SciPy as for this project. First calls run each in a process
of their own after what the server does at its start (pool threads started, analysis buffers
touched), as the server's first test pays them; the filter's also in a process that prepared
nothing. Decoding runs on one core, pinned to the last one allowed (the first core of a virtual
machine often serves its interrupts too).

    bench/compare_scipy.py [build/bin] [rounds]                  all cores
    taskset -c 0,1 bench/compare_scipy.py [build/bin] [rounds]   two cores

Run by hand: it is not a test and asserts nothing."""

import json
import os
import subprocess
import sys
import time

import numpy as np
from scipy import signal

# As in FilteringBenchmark.cpp: the second signal of the one-piece pair has the next seed.
SIGNAL_SEED = 2024
SIGNAL_OFFSET = -0.02
SIGNAL_AMPLITUDE = 0.005
FILTER_LENGTH = 1000000
ROUNDS = 5
# SciPy calls timed in each round, after one untimed call.
SCIPY_CALLS = 5
BENCHMARK_MIN_TIME = 0.2
ANALYSIS_GOAL_MS = 10.0
DECODING_GOAL = 16e6
ANALYSES = [("countermovement", "bench_countermovement", "BM_CountermovementRecording"),
            ("single-leg landing", "bench_landing", "BM_LandingRecording"),
            ("sway", "bench_sway", "BM_SwayRecording")]


def splitmix64_uniform(seed, count):
    with np.errstate(over="ignore"):
        state = np.uint64(seed) + np.arange(1, count + 1, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)
        z = state
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z ^= z >> np.uint64(31)
    return (z >> np.uint64(11)).astype(np.float64) * 2.0**-53


def reference_signal(seed):
    return SIGNAL_OFFSET + SIGNAL_AMPLITUDE * (2.0 * splitmix64_uniform(seed, FILTER_LENGTH) - 1.0)


def best_seconds(call):
    call()
    best = float("inf")
    for _ in range(SCIPY_CALLS):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def milliseconds(entry):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry["time_unit"]]
    return entry["real_time"] * scale


def run_benchmarks(binary, pattern, pinned=False):
    """One run of each benchmark that matches, by name."""
    pin = ["taskset", "-c", str(max(os.sched_getaffinity(0)))] if pinned else []
    out = subprocess.run([*pin, binary, f"--benchmark_filter={pattern}", "--benchmark_format=json",
                          f"--benchmark_min_time={BENCHMARK_MIN_TIME}"],
                         check=True, capture_output=True, text=True).stdout
    return {entry["name"]: entry for entry in json.loads(out)["benchmarks"]}


class Best:
    """The best of the rounds of each figure: the lowest time, or the highest rate."""

    def __init__(self):
        self.times = {}
        self.rates = {}

    def time(self, key, value):
        self.times[key] = min(value, self.times.get(key, float("inf")))

    def rate(self, key, value):
        self.rates[key] = max(value, self.rates.get(key, 0.0))


def run_round(binary, best, signals, b, a):
    def filtfilt(x):
        return signal.filtfilt(b, a, x, padtype="odd", padlen=12)

    filtering = run_benchmarks(binary("bench_filtering"),
                               "zeroPhaseFiltering/1000000|zeroPhaseFilteringOnePiece|butterworthDesign/8")
    best.time("blocks", milliseconds(filtering["zeroPhaseFiltering/1000000/real_time"]))
    best.time("one piece", milliseconds(filtering["zeroPhaseFilteringOnePiece/1/1000000/real_time"]))
    best.time("one piece, two", milliseconds(filtering["zeroPhaseFilteringOnePiece/2/1000000/real_time"]))
    best.time("design", milliseconds(filtering["butterworthDesign/8"]))
    for name in ("FirstCall", "ColdProcess"):
        best.time(name, min(milliseconds(e) for e in run_benchmarks(binary("bench_filtering"), name).values()))
    best.time("scipy filtfilt", 1e3 * best_seconds(lambda: filtfilt(signals[0])))
    best.time("scipy filtfilt, two", 1e3 * best_seconds(lambda: [filtfilt(x) for x in signals]))
    best.time("scipy butter", 1e3 * best_seconds(lambda: signal.butter(8, 0.026, "lowpass")))

    for _, program, pattern in ANALYSES:
        runs = run_benchmarks(binary(program), f"{pattern}/(300000|3000000)/")
        best.time((program, "warm"), milliseconds(runs[f"{pattern}/300000/real_time"]))
        best.time((program, "longest"), milliseconds(runs[f"{pattern}/3000000/real_time"]))
        first = run_benchmarks(binary(program), f"{pattern}FirstCall/300000/")
        best.time((program, "first"), min(milliseconds(e) for e in first.values()))

    for entry in run_benchmarks(binary("bench_plate_decoding"), "decodeAndCalibrate", pinned=True).values():
        best.rate(("decoding", entry["name"]), entry["frames"])


def row(work, runs, ours, reference, ratio):
    print(f"| {work} | {runs} | {ours} | {reference} | {ratio:.2f} |")


def report(best, threads):
    t = best.times
    print("| work | runs | this project | reference | ratio |\n|---|---|---|---|---|")
    scipy_ms = t["scipy filtfilt"]
    scipy_two_ms = t["scipy filtfilt, two"]
    filtering = "zero-phase filtering, 1,000,000 samples"
    row(f"{filtering}, warm", "one piece, 1 thread", f"{t['one piece']:.2f} ms", f"filtfilt {scipy_ms:.2f} ms",
        scipy_ms / t["one piece"])
    row(f"{filtering}, two signals, warm (the sway analysis' path)", "one piece each, 2 threads",
        f"{t['one piece, two']:.2f} ms", f"filtfilt twice {scipy_two_ms:.2f} ms", scipy_two_ms / t["one piece, two"])
    row(f"{filtering}, warm (`zeroPhaseFilter`)", f"blocks, {threads} threads", f"{t['blocks']:.2f} ms",
        f"filtfilt {scipy_ms:.2f} ms", scipy_ms / t["blocks"])
    row(f"{filtering}, first call after the server's start-up", f"blocks, {threads} threads",
        f"{t['FirstCall']:.2f} ms", f"filtfilt {scipy_ms:.2f} ms", scipy_ms / t["FirstCall"])
    row(f"{filtering}, first call in a process that prepared nothing", f"blocks, {threads} threads",
        f"{t['ColdProcess']:.2f} ms", f"filtfilt {scipy_ms:.2f} ms", scipy_ms / t["ColdProcess"])
    design_us = 1e3 * t["design"]
    scipy_butter_us = 1e3 * t["scipy butter"]
    row("Butterworth design, order 8", "1 thread", f"{design_us:.1f} µs", f"butter {scipy_butter_us:.1f} µs",
        scipy_butter_us / design_us)
    for name, program, _ in ANALYSES:
        first, warm, longest = t[(program, "first")], t[(program, "warm")], t[(program, "longest")]
        row(f"{name} analysis, 300,000 samples, first call after the server's start-up / warm",
            f"up to {threads} threads", f"{first:.2f} / {warm:.2f} ms", f"goal {ANALYSIS_GOAL_MS:.0f} ms",
            ANALYSIS_GOAL_MS / first)
        row(f"{name} analysis, 3,000,000 samples, warm", f"up to {threads} threads", f"{longest:.2f} ms",
            f"linear: {10 * warm:.1f} ms", 10 * warm / longest)
    for (_, name), rate in sorted(best.rates.items()):
        args = name.split("/")
        kind = "checksummed" if args[1] == "1" else "escaped"
        row(f"{kind} frames, {args[2]} signals, decode + calibrate", "1 thread, pinned",
            f"{rate / 1e6:.1f} M frames/s", f"goal {DECODING_GOAL / 1e6:.0f} M/s", rate / DECODING_GOAL)


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "bin")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else ROUNDS
    binary = lambda name: os.path.join(bin_dir, name)
    threads = len(os.sched_getaffinity(0))
    print(f"cores: {threads}, best of {rounds} rounds\n")
    signals = [reference_signal(SIGNAL_SEED), reference_signal(SIGNAL_SEED + 1)]
    b, a = signal.butter(4, 0.026, "lowpass")
    best = Best()
    for _ in range(rounds):
        run_round(binary, best, signals, b, a)
    report(best, threads)


if __name__ == "__main__":
    main()
