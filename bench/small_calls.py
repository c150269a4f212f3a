"""What a call of one query row costs, where the call's own work (arguments,
settings, pool, result arrays) weighs most against the search.

    python -m bench.small_calls [--calls 20000] [--rounds 9]

Each line is the best of `--rounds` timed loops of `--calls` calls, per call,
for find_neighbours (k = 8) and count_neighbours with num_threads 0 and 1, on
every index kind over 100,000 uniform points with r = 0.05. Run it with the
interpreter of the build to measure; to compare two builds, run it under each,
alternately, on a quiet machine.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import kesra

POINTS = 100_000
RADIUS = 0.05
K = 8


def per_call(call, calls: int, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            call()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    points = np.random.default_rng(1).random((POINTS, 3), dtype=np.float32)
    query = points[:1].copy()
    print(f"one-row calls, ns per call (best of {args.rounds} loops of {args.calls:,} calls)")
    print(f"{'method':8} {'find nt0':>9} {'find nt1':>9} {'count nt0':>10} {'count nt1':>10}")
    for method in kesra.available_methods():
        engine = kesra.KesraNNSEngine(points, RADIUS, method)
        calls = [
            lambda: engine.find_neighbours(query, K),
            lambda: engine.find_neighbours(query, K, 1),
            lambda: engine.count_neighbours(query),
            lambda: engine.count_neighbours(query, 1),
        ]
        times = [per_call(call, args.calls, args.rounds) * 1e9 for call in calls]
        print(f"{method:8} {times[0]:9.0f} {times[1]:9.0f} {times[2]:10.0f} {times[3]:10.0f}")


if __name__ == "__main__":
    main()
