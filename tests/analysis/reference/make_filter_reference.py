#!/usr/bin/python3
"""Writes the reference data of the filter tests, computed with SciPy.

    /usr/bin/python3 make_filter_reference.py   # in this folder

butterworth.txt: lines "design <type> <order> <Wn0> <Wn1>" (type 0 lowpass, 1 highpass,
2 bandpass, 3 bandstop; Wn1 is -1 for one cut-off), each followed by a "b" and an "a" line with
the coefficients of scipy.signal.butter(order, Wn, btype, output='ba').

butterworth_table.txt: the same for a table of designs from narrow to wide, orders 1 to 10, each
design followed by a line "stable 1" or "stable 0": whether the roots of a, as rounded to double,
all lie inside the unit circle, by the Schur-Cohn step-down in exact rational arithmetic.

loggamma.txt: lines "loggamma <x> <scipy.special.gammaln(x)>".

filtfilt.txt: lines "signal <seed> <length> <offset> <amplitude>", each followed by a "b" and an
"a" line and by "y <index> <value>" lines with samples of scipy.signal.filtfilt(b, a, x,
padtype='odd', padlen=3 * (max(len(a), len(b)) - 1)). The signal is x[k] = offset + amplitude *
(2 u_k - 1), u_k being the k-th draw of splitmix64 from the seed, (z >> 11) * 2^-53, so that the
tests build it without SciPy. Long signals keep only some samples.

filtfilt_table.txt: the table of filters that long signals are filtered with, on both sides of
the lengths from which the filter runs in blocks. Lines "filter <type> <order> <Wn0> <Wn1>", each
followed by the "b" and "a" lines of scipy.signal.butter and by one line per signal,
"length <length> <seed> <offset> <amplitude>" with "y <index> <value> ..." pairs of the filtfilt
result, "sum <value>" and "norm <value>" (its sum and Euclidean norm), or "nonfinite" where
filtfilt gives a value that is not finite.
"""

from fractions import Fraction

import numpy as np
from scipy import signal, special

TYPES = {"lowpass": 0, "highpass": 1, "bandpass": 2, "bandstop": 3}


def numbers(values):
    return " ".join(repr(float(v)) for v in values)


def splitmix64_uniform(seed, count):
    with np.errstate(over="ignore"):
        z = np.uint64(seed) + np.arange(1, count + 1, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z ^= z >> np.uint64(31)
    return (z >> np.uint64(11)).astype(np.float64) * 2.0 ** -53


def write_designs(path, orders, single, pairs, with_stability):
    """Every type and order, single cut-offs for lowpass and highpass, pairs for the others."""
    with open(path, "w") as f:
        for order in orders:
            for btype in ("lowpass", "highpass", "bandpass", "bandstop"):
                cutoffs = single if btype in ("lowpass", "highpass") else pairs
                for wn in cutoffs:
                    b, a = signal.butter(order, wn, btype, output="ba")
                    wn0, wn1 = (wn, -1.0) if np.isscalar(wn) else wn
                    f.write(f"design {TYPES[btype]} {order} {wn0!r} {wn1!r}\n")
                    f.write(f"b {numbers(b)}\na {numbers(a)}\n")
                    if with_stability:
                        f.write(f"stable {int(stable_exactly(a))}\n")


def write_butterworth(path):
    write_designs(path, range(0, 7), [0.026, 0.1, 0.5, 0.9], [(0.026, 0.1), (0.1, 0.3), (0.4, 0.8)], False)


def stable_exactly(a):
    """Schur-Cohn: every reflection coefficient of the monic polynomial lies inside (-1, 1)."""
    coefficients = [Fraction(float(v)) for v in a]
    coefficients = [v / coefficients[0] for v in coefficients]
    for m in range(len(coefficients) - 1, 0, -1):
        k = coefficients[m]
        if abs(k) >= 1:
            return False
        coefficients = [(coefficients[i] - k * coefficients[m - i]) / (1 - k * k) for i in range(m)]
    return True


def write_butterworth_table(path):
    single = [0.0005, 0.001, 0.0015, 0.002, 0.003, 0.005, 0.0075, 0.01, 0.015, 0.02, 0.026, 0.05, 0.1, 0.2,
              0.4, 0.6, 0.8, 0.9, 0.95, 0.99]
    pairs = [(0.001, 0.005), (0.005, 0.026), (0.01, 0.02), (0.026, 0.1), (0.026, 0.2), (0.1, 0.3), (0.1, 0.4),
             (0.4, 0.8), (0.8, 0.9), (0.9, 0.99)]
    write_designs(path, range(1, 11), single, pairs, True)


def write_filtfilt_table(path):
    single = {"lowpass": [0.002, 0.005, 0.026, 0.1, 0.4], "highpass": [0.005, 0.1, 0.4]}
    pairs = [(0.026, 0.1), (0.1, 0.4)]
    filters = [(order, btype, wn) for btype in ("lowpass", "highpass") for order in range(1, 11)
               for wn in single[btype]]
    filters += [(order, btype, wn) for btype in ("bandpass", "bandstop") for order in (1, 2, 4, 6, 8, 10)
                for wn in pairs]
    # Below, at and past the shortest signal that runs in blocks (two blocks of 8192), and past a
    # full group of four blocks by one sample.
    lengths = [16383, 16384, 32769]
    offset, amplitude = 0.01, 0.003
    seed = 100
    with open(path, "w") as f:
        for order, btype, wn in filters:
            b, a = signal.butter(order, wn, btype, output="ba")
            wn0, wn1 = (wn, -1.0) if np.isscalar(wn) else wn
            f.write(f"filter {TYPES[btype]} {order} {wn0!r} {wn1!r}\n")
            f.write(f"b {numbers(b)}\na {numbers(a)}\n")
            for length in lengths:
                x = offset + amplitude * (2.0 * splitmix64_uniform(seed, length) - 1.0)
                padlen = 3 * (max(len(a), len(b)) - 1)
                with np.errstate(all="ignore"):
                    y = signal.filtfilt(b, a, x, padtype="odd", padlen=padlen)
                f.write(f"length {length} {seed} {offset!r} {amplitude!r}")
                if np.all(np.isfinite(y)):
                    indices = sorted({0, 1, 8191, 8192, length // 2, length - 2, length - 1})
                    f.write("".join(f" y {i} {float(y[i])!r}" for i in indices))
                    f.write(f" sum {float(np.sum(y))!r} norm {float(np.linalg.norm(y))!r}\n")
                else:
                    f.write(" nonfinite\n")
                seed += 1


def write_loggamma(path):
    xs = [1e-300, 1e-20, 2.220446049250313e-16, 1e-8, 0.001, 0.1, 0.25, 0.5, 0.6, 0.6796875,
          0.9, 1.0, 1.2, 1.5, 1.7, 2.0, 2.5, 3.0, 3.9, 4.0, 4.5, 6.0, 8.25, 11.0, 12.0, 12.5,
          20.0, 100.0, 1e4, 1e10, 1e300]
    with open(path, "w") as f:
        for x in xs:
            f.write(f"loggamma {x!r} {float(special.gammaln(x))!r}\n")


def write_filtfilt(path):
    sway = signal.butter(4, 0.026, "lowpass")
    cases = [
        # (b, a, lengths)
        (sway, [13, 14, 20, 100]),
        (signal.butter(1, 0.2, "lowpass"), [4, 5, 50]),
        (signal.butter(2, 0.05, "highpass"), [7, 30]),
        (signal.butter(3, [0.1, 0.3], "bandpass"), [19, 40, 1000]),
        (signal.butter(2, [0.2, 0.4], "bandstop"), [13, 200]),
        # Not normalised: a[0] is 2.5.
        ((2.5 * sway[0], 2.5 * sway[1]), [13, 100]),
        # Numerator and denominator of different lengths.
        ((np.array([0.3]), np.array([1.0, -0.9, 0.2])), [7, 60]),
        ((np.full(4, 0.25), np.array([1.0])), [10, 60]),
    ]
    seed = 1
    with open(path, "w") as f:
        def write_case(b, a, length, offset, amplitude, indices):
            nonlocal seed
            x = offset + amplitude * (2.0 * splitmix64_uniform(seed, length) - 1.0)
            padlen = 3 * (max(len(a), len(b)) - 1)
            y = signal.filtfilt(b, a, x, padtype="odd", padlen=padlen)
            f.write(f"signal {seed} {length} {offset!r} {amplitude!r}\n")
            f.write(f"b {numbers(b)}\na {numbers(a)}\n")
            for i in indices:
                f.write(f"y {i} {float(y[i])!r}\n")
            seed += 1

        for (b, a), lengths in cases:
            for length in lengths:
                write_case(b, a, length, 0.3, 1.0, range(length))
        length = 100000
        indices = sorted(set(range(20)) | set(range(0, length, 997)) | set(range(length - 20, length)))
        write_case(sway[0], sway[1], length, -0.02, 0.005, indices)


if __name__ == "__main__":
    write_butterworth("butterworth.txt")
    write_butterworth_table("butterworth_table.txt")
    write_loggamma("loggamma.txt")
    write_filtfilt("filtfilt.txt")
    write_filtfilt_table("filtfilt_table.txt")
