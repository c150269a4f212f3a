"""Builds an engine over a synthetic cloud of 1,000,000 points, runs both
queries with a progress bar, and prints timings and result shapes."""

import time

import numpy as np

import kesra

POINTS = 1_000_000
QUERIES = 200_000
MAX_DIST = 0.02
NEIGHBOURS = 8


def timed(label, call):
    start = time.perf_counter()
    result = call()
    print(f"{label:<34} {time.perf_counter() - start:8.3f} s")
    return result


def main():
    rng = np.random.default_rng(2024)
    points = rng.random((POINTS, 3), dtype=np.float32)
    queries = rng.random((QUERIES, 3), dtype=np.float32)
    print(f"kesra methods: {', '.join(kesra.available_methods())}")
    print(f"{POINTS:,} search points, {QUERIES:,} query points, max_dist {MAX_DIST}")

    engine = timed("build (voxel)", lambda: kesra.KesraNNSEngine(points, MAX_DIST, "voxel"))
    print(f"grid_stats: {engine.grid_stats()}")
    rows, distances = timed(
        f"find_neighbours (k={NEIGHBOURS})",
        lambda: engine.find_neighbours(queries, NEIGHBOURS, progress=True),
    )
    totals = timed("count_neighbours", lambda: engine.count_neighbours(queries, progress=True))
    weighted = timed(
        "count_neighbours (weighted, p=2)",
        lambda: engine.count_neighbours(queries, distance_weight_factor=2.0, progress=True),
    )

    print(f"rows {rows.shape} {rows.dtype}, distances {distances.shape} {distances.dtype}")
    print(f"totals {totals.shape} {totals.dtype}, weighted {weighted.shape} {weighted.dtype}")
    found = (rows >= 0).sum(axis=1)
    print(f"neighbours found per query: mean {found.mean():.2f}, mean count within radius {totals.mean():.2f}")


if __name__ == "__main__":
    main()
