"""What each construction setting costs or gains, in one run on the cached workloads.

    python -m bench.settings [--quick] [--only W1,W4-r15]

Reads the workloads that a `make bench` run left in bench/results/cache, or with
--quick those of a `make bench BENCH_ARGS="--quick"` run (bench/results/quick/cache,
smaller clouds). For every workload and setting value it prints the median build
time and the median time of one find_neighbours batch over every query (k = 16,
all threads), five runs each after a warm-up.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

import kesra
from bench.measure import median_time
from bench.workloads import K, uniform_radius

RESULTS = Path(__file__).resolve().parent / "results"
# The cache that each kind of run leaves, and the command that makes it.
CACHES = {False: (RESULTS / "cache", "make bench"),
          True: (RESULTS / "quick" / "cache", 'make bench BENCH_ARGS="--quick"')}
RUNS = 5
SETTINGS = [
    ("voxel", "cells_per_radius", (1, 2, 3)),
    ("hybrid", "subtree_threshold", (16, 64, 256)),
    ("graph", "graph_degree", (16, 32, 64)),
]


def workloads(only: set[str]):
    """(title, cached cloud, radius for its point count n) of each wanted workload."""
    if "W1" in only:
        yield "W1 uniform", "W1", uniform_radius
    if "W1-r4" in only:
        # About 2,000 points within r instead of 32: where finer cells can pay.
        yield "W1 uniform, 4 × r", "W1", lambda n: 4 * uniform_radius(n)
    for radius in (5.0, 15.0):
        if f"W4-r{radius:g}" in only:
            yield f"W4 survey, r = {radius:g} ft", "W4", lambda n, r=radius: r


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="read the cache of a --quick bench run")
    parser.add_argument("--only", default="W1,W1-r4,W4-r5,W4-r15")
    args = parser.parse_args(argv)
    cache, command = CACHES[args.quick]
    wanted = list(workloads(set(args.only.split(","))))
    missing = sorted({name for _, name, _ in wanted if not (cache / f"{name}.points.npy").is_file()})
    if missing:
        survey = " (W4 also needs the survey data: see the README)" if "W4" in missing else ""
        print(f"bench.settings: {cache} holds no {', '.join(missing)} workload; run `{command}` first{survey}",
              file=sys.stderr)
        return 1
    print("| workload | kind | setting | build | find_neighbours |")
    print("|---|---|---|---|---|")
    for title, name, radius_for in wanted:
        points = np.load(cache / f"{name}.points.npy")
        queries = np.load(cache / f"{name}.queries.npy")
        radius = radius_for(len(points))
        for method, setting, values in SETTINGS:
            for value in values:
                make = lambda: kesra.KesraNNSEngine(points, radius, method=method, **{setting: value})
                build = median_time(make, RUNS)
                engine = make()
                find = median_time(lambda: engine.find_neighbours(queries, K), RUNS)
                print(f"| {title} | {method} | {setting} = {value} | {build * 1e3:.1f} ms | {find * 1e3:.1f} ms |",
                      flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
