#!/usr/bin/python3
"""The speed claims side by side on this machine: times scipy.signal.filtfilt and scipy.signal.butter
on the signal the C++ filter benchmark uses (the same splitmix64 noise), runs the C++ benchmarks of
bench/ and prints each figure with its reference, SciPy where there is one, else the goal, and the
ratio (above 1: ahead). First calls run each in a process of their own after what the server does
at its start (pool threads started, analysis buffers touched), as the server's first test pays
them; the filter's also in a process that prepared nothing. Warm figures are the median of five
runs. Decoding runs on one core, pinned to the last one allowed (the first core of a virtual
machine often serves its interrupts too).

    bench/compare_scipy.py [build/bin]                     all cores
    taskset -c 0,1 bench/compare_scipy.py [build/bin]      two cores

Run by hand: it is not a test and asserts nothing."""

import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from scipy import signal

# As in FilteringBenchmark.cpp.
SIGNAL_SEED = 2024
SIGNAL_OFFSET = -0.02
SIGNAL_AMPLITUDE = 0.005
FILTER_LENGTH = 1000000
FIRST_CALL_RUNS = 5
# Runs of each warm benchmark; the median counts, as the machine may be busy with other work.
REPETITIONS = 5
ANALYSIS_GOAL_MS = 10.0
DECODING_GOAL = 16e6


def splitmix64_uniform(seed, count):
    with np.errstate(over="ignore"):
        state = np.uint64(seed) + np.arange(1, count + 1, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)
        z = state
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z ^= z >> np.uint64(31)
    return (z >> np.uint64(11)).astype(np.float64) * 2.0**-53


def median_seconds(call, repeats):
    call()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run_benchmarks(binary, pattern, repetitions=REPETITIONS, pinned=False):
    """Each benchmark's run of median time, by name; pinned to the last core allowed."""
    pin = ["taskset", "-c", str(max(os.sched_getaffinity(0)))] if pinned else []
    out = subprocess.run([*pin, binary, f"--benchmark_filter={pattern}", "--benchmark_format=json",
                          f"--benchmark_repetitions={repetitions}"],
                         check=True, capture_output=True, text=True).stdout
    runs = {}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("run_type") != "aggregate":
            runs.setdefault(entry["name"], []).append(entry)
    return {name: sorted(entries, key=lambda e: e["real_time"])[len(entries) // 2] for name, entries in runs.items()}


def milliseconds(entry):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry["time_unit"]]
    return entry["real_time"] * scale


def first_call_ms(binary, pattern):
    runs = []
    for _ in range(FIRST_CALL_RUNS):
        runs.extend(milliseconds(b) for b in run_benchmarks(binary, pattern, 1).values())
    return statistics.median(runs)


def row(work, ours, reference, ratio):
    print(f"| {work} | {ours} | {reference} | {ratio:.2f} |")


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "bin")
    binary = lambda name: os.path.join(bin_dir, name)
    print(f"cores: {len(os.sched_getaffinity(0))}\n")
    print("| work | this project | reference | ratio |\n|---|---|---|---|")

    x = SIGNAL_OFFSET + SIGNAL_AMPLITUDE * (2.0 * splitmix64_uniform(SIGNAL_SEED, FILTER_LENGTH) - 1.0)
    b, a = signal.butter(4, 0.026, "lowpass")
    scipy_filtfilt = 1e3 * median_seconds(lambda: signal.filtfilt(b, a, x, padtype="odd", padlen=12), 20)
    filtering = run_benchmarks(binary("bench_filtering"), "zeroPhaseFiltering/1000000|butterworthDesign/8")
    warm = milliseconds(filtering["zeroPhaseFiltering/1000000/real_time"])
    first = first_call_ms(binary("bench_filtering"), "FirstCall")
    cold = first_call_ms(binary("bench_filtering"), "ColdProcess")
    row("zero-phase filtering, 1,000,000 samples, warm", f"{warm:.2f} ms", f"filtfilt {scipy_filtfilt:.2f} ms",
        scipy_filtfilt / warm)
    row("zero-phase filtering, 1,000,000 samples, first call after the server's start-up", f"{first:.2f} ms",
        f"filtfilt {scipy_filtfilt:.2f} ms", scipy_filtfilt / first)
    row("zero-phase filtering, 1,000,000 samples, first call in a process that prepared nothing", f"{cold:.2f} ms",
        f"filtfilt {scipy_filtfilt:.2f} ms", scipy_filtfilt / cold)
    scipy_butter = 1e6 * median_seconds(lambda: signal.butter(8, 0.026, "lowpass"), 200)
    design = 1e3 * milliseconds(filtering["butterworthDesign/8"])
    row("Butterworth design, order 8", f"{design:.1f} µs", f"butter {scipy_butter:.1f} µs", scipy_butter / design)

    for name, program, pattern in [("countermovement", "bench_countermovement", "BM_CountermovementRecording"),
                                   ("single-leg landing", "bench_landing", "BM_LandingRecording"),
                                   ("sway", "bench_sway", "BM_SwayRecording")]:
        runs = run_benchmarks(binary(program), f"{pattern}/(300000|3000000)/")
        warm = milliseconds(runs[f"{pattern}/300000/real_time"])
        longest = milliseconds(runs[f"{pattern}/3000000/real_time"])
        first = first_call_ms(binary(program), f"{pattern}FirstCall/300000/")
        row(f"{name} analysis, 300,000 samples, first call after the server's start-up / warm", f"{first:.2f} / {warm:.2f} ms",
            f"goal {ANALYSIS_GOAL_MS:.0f} ms", ANALYSIS_GOAL_MS / first)
        row(f"{name} analysis, 3,000,000 samples, warm", f"{longest:.2f} ms", f"linear: {10 * warm:.1f} ms",
            10 * warm / longest)

    decoding = run_benchmarks(binary("bench_plate_decoding"), "decodeAndCalibrate", pinned=True)
    for entry in decoding.values():
        args = entry["name"].split("/")
        kind = "checksummed" if args[1] == "1" else "escaped"
        rate = entry["frames"]
        row(f"{kind} frames, {args[2]} signals, decode + calibrate, one core", f"{rate / 1e6:.1f} M frames/s",
            f"goal {DECODING_GOAL / 1e6:.0f} M/s", rate / DECODING_GOAL)


if __name__ == "__main__":
    main()
