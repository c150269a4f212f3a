"""What a radius far below the coordinates' float32 spacing costs each exact kind.

    python -m bench.tiny_radius [--queries 10000] [--runs 5]

Two ways a grid degrades when max_dist is tiny for the coordinates:

 - Saturation. A cell coordinate is floor(coordinate / cell edge) clamped to
   the i32 range, so once |coordinate| / edge passes 2^31 every point beyond
   that lands in the edge cell of its axis: the unit cube at r = 1e-12 and the
   survey at r = 1e-8 ft keep a few thousand cells, one of which holds most
   points, and "voxel" scans that cell for every query. "hybrid" puts a k-d
   subtree in it and does not degrade.
 - Reach beyond the cell list. With the cell edge far below the float32 spacing
   of the coordinates (the unit cube at r = 1e-9: a spacing of 6e-8 against an
   edge of 1e-9), a query's reach, rounded outward by one float32 step, spans
   about a hundred cells per axis; where that box holds more cells than the
   grid, the query tests every cell of the grid. Every point then has a cell of
   its own, so "hybrid" has no subtree and degrades with "voxel".

Queries are search points drawn without replacement, so each finds at least
itself. Figures are medians of `--runs` timed runs after one warm-up, all threads.
"""

from __future__ import annotations

import argparse
import os
import platform

import numpy as np

import kesra
from bench.measure import median_time

K = 16
EXACT = ("voxel", "hybrid", "kdtree")


def cases(with_survey: bool):
    cube = np.random.default_rng(0).random((1_000_000, 3), dtype=np.float32)
    yield "unit cube, 1,000,000 uniform", cube, 1e-12
    yield "unit cube, 1,000,000 uniform", cube, 1e-9
    if with_survey:
        from bench.workloads import read_survey, survey_tiles
        if survey_tiles():
            survey = read_survey()
            yield "survey, 2,269,213 points (offset removed)", survey, 1e-8
            yield "survey, 2,269,213 points (offset removed)", survey, 1e-6


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--queries", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-survey", action="store_true")
    args = parser.parse_args(argv)
    print(f"# {platform.python_version()}, numpy {np.__version__}, {os.cpu_count()} CPUs, "
          f"k = {K}, {args.queries} queries, median of {args.runs}")
    print("| cloud | max_dist | kind | grid_stats | build | find_neighbours | count_neighbours | mean count |")
    print("|---|---|---|---|---|---|---|---|")
    for title, points, radius in cases(not args.no_survey):
        picks = np.random.default_rng(1).choice(len(points), size=args.queries, replace=False)
        queries = np.ascontiguousarray(points[np.sort(picks)])
        for method in EXACT:
            build = median_time(lambda: kesra.KesraNNSEngine(points, radius, method=method), args.runs)
            engine = kesra.KesraNNSEngine(points, radius, method=method)
            find = median_time(lambda: engine.find_neighbours(queries, K), args.runs)
            count = median_time(lambda: engine.count_neighbours(queries), args.runs)
            mean_count = float(engine.count_neighbours(queries).mean())
            print(f"| {title} | {radius:g} | {method} | {engine.grid_stats()} | {build * 1e3:.1f} ms "
                  f"| {find * 1e3:.1f} ms | {count * 1e3:.1f} ms | {mean_count:.3f} |", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
