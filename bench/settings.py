"""What each construction setting costs or gains, in one run on the cached workloads.

    python -m bench.settings [--only W1,W4-r15]

Needs the cache of a `make bench` run (bench/results/cache). For every workload
and setting value it prints the median build time and the median time of one
find_neighbours batch over every query (k = 16, all threads), five runs each
after a warm-up.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

import kesra
from bench.measure import timed
from bench.workloads import K, uniform_radius

CACHE = Path(__file__).resolve().parent / "results" / "cache"
RUNS = 5
SETTINGS = [
    ("voxel", "cells_per_radius", (1, 2, 3)),
    ("hybrid", "subtree_threshold", (16, 64, 256)),
    ("graph", "graph_degree", (16, 32, 64)),
]


def median_time(call) -> float:
    return timed(call, RUNS)[0]["median"]


def workloads(only: set[str]):
    if "W1" in only:
        yield "W1 uniform", "W1", uniform_radius(1_000_000)
    if "W1-r4" in only:
        # About 2,000 points within r instead of 32: where finer cells can pay.
        yield "W1 uniform, 4 × r", "W1", 4 * uniform_radius(1_000_000)
    for radius in (5.0, 15.0):
        if f"W4-r{radius:g}" in only:
            yield f"W4 survey, r = {radius:g} ft", "W4", radius


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", default="W1,W1-r4,W4-r5,W4-r15")
    args = parser.parse_args(argv)
    print("| workload | kind | setting | build | find_neighbours |")
    print("|---|---|---|---|---|")
    for title, name, radius in workloads(set(args.only.split(","))):
        points = np.load(CACHE / f"{name}.points.npy")
        queries = np.load(CACHE / f"{name}.queries.npy")
        for method, setting, values in SETTINGS:
            for value in values:
                make = lambda: kesra.KesraNNSEngine(points, radius, method=method, **{setting: value})
                build = median_time(make)
                engine = make()
                find = median_time(lambda: engine.find_neighbours(queries, K))
                print(f"| {title} | {method} | {setting} = {value} | {build * 1e3:.1f} ms | {find * 1e3:.1f} ms |",
                      flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
