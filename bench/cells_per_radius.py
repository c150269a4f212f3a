"""What cells_per_radius c costs "voxel" on W1-sized uniform data.

    python -m bench.cells_per_radius [--values 1,2,4,8,16,32] [--runs 5]

1,000,000 uniform points in the unit cube (default_rng(0)), max_dist = 0.01969
(about 32 points within r), 100,000 queries drawn from the points, k = 16, all
threads. A query visits (2c + 1)^3 cell offsets. Each value runs in a child
process of its own, so that its resident-memory growth over the build is its
own; the pickle size is the engine's whole state. Times are medians of `--runs`
after one warm-up; a value whose warm-up find takes longer than `--limit`
seconds is timed once, and larger values are not run.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import subprocess
import sys

from bench.measure import median_time

RADIUS = 0.01969
QUERIES = 100_000
K = 16


def rss_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def child(c: int, runs: int, limit: float) -> dict:
    import numpy as np

    import kesra

    points = np.random.default_rng(0).random((1_000_000, 3), dtype=np.float32)
    queries = np.ascontiguousarray(points[np.random.default_rng(1).choice(len(points), QUERIES, replace=False)])
    before = rss_bytes()
    engine = kesra.KesraNNSEngine(points, RADIUS, method="voxel", cells_per_radius=c)
    grown = rss_bytes() - before
    stats = engine.grid_stats()
    state = len(pickle.dumps(engine))

    warm = median_time(lambda: engine.find_neighbours(queries, K), 1, warmup=0)
    slow = warm > limit
    find = warm if slow else median_time(lambda: engine.find_neighbours(queries, K), runs, warmup=0)
    del engine
    build = median_time(lambda: kesra.KesraNNSEngine(points, RADIUS, method="voxel", cells_per_radius=c), runs,
                        warmup=0)
    return {"c": c, "offsets": (2 * c + 1) ** 3, "build": build, "find": find, "find_runs": 1 if slow else runs,
            "slow": slow, "grid_stats": stats, "rss_growth": grown, "pickle_bytes": state}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--values", default="1,2,4,8,16,32")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--limit", type=float, default=30.0)
    parser.add_argument("--child", type=int, default=None)
    args = parser.parse_args(argv)
    if args.child is not None:
        print(json.dumps(child(args.child, args.runs, args.limit)))
        return 0
    print(f"# 1,000,000 uniform points, r = {RADIUS}, {QUERIES:,} queries from the points, k = {K}, "
          f"{os.cpu_count()} CPUs, median of {args.runs}")
    print("| cells_per_radius | offsets per query | num_cells | mean points per cell | build | find_neighbours "
          "| RSS growth over build | pickle size |")
    print("|---|---|---|---|---|---|---|---|")
    for c in (int(v) for v in args.values.split(",")):
        out = subprocess.run([sys.executable, "-m", "bench.cells_per_radius", "--child", str(c),
                              "--runs", str(args.runs), "--limit", str(args.limit)],
                             check=True, capture_output=True, text=True).stdout
        r = json.loads(out)
        g = r["grid_stats"]
        note = f" (1 run)" if r["slow"] else ""
        print(f"| {c} | {r['offsets']:,} | {g['num_cells']:,} | {g['mean_points_per_cell']:.3f} "
              f"| {r['build'] * 1e3:.1f} ms | {r['find'] * 1e3:.1f} ms{note} | {r['rss_growth'] / 2**20:.1f} MiB "
              f"| {r['pickle_bytes'] / 2**20:.1f} MiB |", flush=True)
        if r["slow"]:
            break
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
