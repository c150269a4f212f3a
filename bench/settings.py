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
from bench.workloads import K, SURVEY_DIR, W4_RADII, survey_tiles, uniform_radius, w4_name

RESULTS = Path(__file__).resolve().parent / "results"
# The cache that each kind of run leaves.
CACHES = {False: RESULTS / "cache", True: RESULTS / "quick" / "cache"}
RUNS = 5
SETTINGS = [
    ("voxel", "cells_per_radius", (1, 2, 3)),
    ("hybrid", "subtree_threshold", (16, 64, 256)),
    ("graph", "graph_degree", (16, 32, 64)),
]


def workloads():
    """(name, title, cached cloud, radius for its point count n) of every workload timed here."""
    yield "W1", "W1 uniform", "W1", uniform_radius
    # About 2,000 points within r instead of 32: where finer cells can pay.
    yield "W1-r4", "W1 uniform, 4 × r", "W1", lambda n: 4 * uniform_radius(n)
    for radius in W4_RADII:
        yield w4_name(radius), f"W4 survey, r = {radius:g} ft", "W4", lambda n, r=radius: r


def what_to_run(cache: Path, missing: list[str], quick: bool, wanted: list[tuple]) -> str:
    """What to run so that the cache holds the `missing` clouds, or to go on without the
    survey's when its data is not there to make them from."""
    flag = "--quick " if quick else ""
    lines = []
    makeable = [cloud for cloud in missing if cloud != "W4" or survey_tiles()]
    if makeable:
        lines.append(f"bench.settings: {cache} holds no {', '.join(makeable)} workload; "
                     f"run `make bench BENCH_ARGS=\"{flag}--only {','.join(makeable)}\"` first")
    if len(makeable) < len(missing):
        def without_survey(chosen):
            return [name for name, _, cloud, _ in chosen if cloud != "W4"]
        rest = without_survey(wanted) or without_survey(workloads())
        lines.append(f"bench.settings: {cache} holds no W4 workload, and W4 needs the survey data, "
                     f"which is not at {SURVEY_DIR} (see the README's section \"The survey data\"); "
                     f"without it run `python -m bench.settings {flag}--only {','.join(rest)}`")
    return "\n".join(lines)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.settings", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    known = [name for name, *_ in workloads()]
    parser.add_argument("--quick", action="store_true", help="read the cache of a --quick bench run")
    parser.add_argument("--only", default=",".join(known), help=f"comma-separated names out of {', '.join(known)}")
    args = parser.parse_args(argv)
    only = {o.strip() for o in args.only.split(",") if o.strip()}
    unknown = sorted(only - set(known))
    if unknown:
        parser.error(f"--only {','.join(unknown)}: no such workload; the workloads are {', '.join(known)}")
    cache = CACHES[args.quick]
    wanted = [w for w in workloads() if w[0] in only]
    missing = sorted({cloud for _, _, cloud, _ in wanted if not (cache / f"{cloud}.points.npy").is_file()})
    if missing:
        print(what_to_run(cache, missing, args.quick, wanted), file=sys.stderr)
        return 1
    print("| workload | kind | setting | build | find_neighbours |")
    print("|---|---|---|---|---|")
    for _, title, name, radius_for in wanted:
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
