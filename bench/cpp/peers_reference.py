"""Reference timings of scipy cKDTree and pykdtree on the data search_bench reads.

Writes the data sets once into a folder (default: build/perf-data in the
repository) as float32 (N, 3) .npy files with their radius, using the bench
harness's own generators: W1 (1,000,000 uniform points and queries, about 32
points within r), W2 (the surface cloud), W4 (the survey, every fourth point
jittered as queries). Then
times, on each, the peers' build, k-nearest within r (k = 16) with one and all
threads, and scipy's radius count. Run it from a virtual environment that has
numpy, scipy, pykdtree and laspy[lazrs]:

    python bench/cpp/peers_reference.py [--data DIR] [--only W1,W2] [--repeats 3]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
from bench import workloads  # noqa: E402

N = 1_000_000


def make_data(folder: Path) -> dict:
    folder.mkdir(parents=True, exist_ok=True)
    meta_path = folder / "meta.json"
    if meta_path.exists():
        return json.loads(meta_path.read_text())
    meta = {}
    rng = np.random.default_rng(workloads.SEED + 1)
    points, queries = workloads.uniform_cloud(N, rng), workloads.uniform_cloud(N, rng)
    np.save(folder / "W1.points.npy", points)
    np.save(folder / "W1.queries.npy", queries)
    meta["W1"] = [workloads.uniform_radius(N)]

    rng = np.random.default_rng(workloads.SEED + 2)
    points = workloads.surface_cloud(N, rng)
    picks = points[rng.integers(0, N, size=N)]
    probe = workloads.radius_for_median_count(points, picks, workloads.TARGET_NEIGHBOURS, 400, rng)
    queries = picks + rng.normal(scale=probe / 10.0, size=picks.shape).astype(np.float32)
    radius = workloads.radius_for_median_count(points, queries, workloads.TARGET_NEIGHBOURS, 400, rng)
    np.save(folder / "W2.points.npy", points)
    np.save(folder / "W2.queries.npy", queries)
    meta["W2"] = [radius]

    try:
        points = workloads.read_survey()
        rng = np.random.default_rng(workloads.SEED + 4)
        queries = points[::4] + rng.uniform(-0.1, 0.1, size=(len(points[::4]), 3)).astype(np.float32)
        np.save(folder / "W4.points.npy", np.ascontiguousarray(points, dtype=np.float32))
        np.save(folder / "W4.queries.npy", np.ascontiguousarray(queries, dtype=np.float32))
        meta["W4"] = [5.0, 15.0]
    except Exception as error:  # no reader or no survey: the synthetic sets still serve
        print(f"W4 skipped: {type(error).__name__}: {error}", file=sys.stderr)
    meta_path.write_text(json.dumps(meta))
    return meta


def best(repeats: int, job) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        job()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default=str(ROOT / "build" / "perf-data"))
    parser.add_argument("--only", default="")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    folder = Path(args.data)
    meta = make_data(folder)
    only = set(filter(None, args.only.split(",")))

    from pykdtree.kdtree import KDTree as PyKDTree
    from scipy.spatial import cKDTree

    k = workloads.K
    for name, radii in meta.items():
        if only and name not in only:
            continue
        points = np.load(folder / f"{name}.points.npy")
        queries = np.load(folder / f"{name}.queries.npy")
        for radius in radii:
            label = f"{name} r={radius:g} N={len(points)} Q={len(queries)}"
            tree = cKDTree(points)
            py = PyKDTree(points, leafsize=16)
            rows = {
                "scipy build": best(args.repeats, lambda: cKDTree(points)),
                "pykdtree build": best(args.repeats, lambda: PyKDTree(points, leafsize=16)),
                "scipy find 1t": best(1, lambda: tree.query(queries, k, distance_upper_bound=radius, workers=1)),
                "scipy find all": best(args.repeats,
                                       lambda: tree.query(queries, k, distance_upper_bound=radius, workers=-1)),
                "scipy count all": best(args.repeats, lambda: tree.query_ball_point(
                    queries, radius, return_length=True, workers=-1)),
            }
            os.environ["OMP_NUM_THREADS"] = str(os.cpu_count())
            rows["pykdtree find all"] = best(args.repeats, lambda: py.query(queries, k, distance_upper_bound=radius))
            for key, seconds in rows.items():
                print(f"{label:40s} {key:20s} {seconds * 1e3:10.1f} ms")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
