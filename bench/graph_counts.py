"""How far the approximate "graph" kind's radius counts fall short of the exact ones.

    python -m bench.graph_counts [--quick] [--degrees 16,32,64]

"graph" counts only the points within r that its walk reaches, so its
count_neighbours totals can only be lower than the exact ones (from the exact
"voxel" kind). For the uniform cube and the uniform clouds with 8 and with 32
points at each location of bench.graph_recall, asked at and off the points,
this prints the sum of the graph's totals over all queries divided by the sum
of the exact totals: 1 when the graph counts every point. The clouds and
queries are drawn as bench.graph_recall draws them on a machine without the
survey; the survey is never looked for, so the figures are the same whether it
is there or not.
"""

from __future__ import annotations

import argparse

import numpy as np

import kesra
from bench.graph_recall import asked_clouds

WANTED = ("uniform cube", "uniform, 8 points at each location", "uniform, 32 points at each location")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--degrees", default="16,32,64",
                        help="comma-separated graph_degree values, one column each (default %(default)s)")
    args = parser.parse_args(argv)
    degrees = [int(d) for d in args.degrees.split(",")]
    print("| cloud | queries | " + " | ".join(f"graph_degree {d}" for d in degrees) + " |")
    print("|---|---|" + "---|" * len(degrees))
    for name, points, radius, _, placements in asked_clouds(args.quick, WANTED, survey=False):
        voxel = kesra.KesraNNSEngine(points, radius)
        graphs = [kesra.KesraNNSEngine(points, radius, method="graph", graph_degree=d) for d in degrees]
        for where, queries in placements:
            # A ratio of two sums, not a mean of per-query ratios: queries with few points
            # within r weigh as little in it as they do in the totals.
            exact = voxel.count_neighbours(queries).sum(dtype=np.float64)
            figures = [f"{g.count_neighbours(queries).sum(dtype=np.float64) / max(exact, 1):.3f}" for g in graphs]
            print(f"| {name} | {where} | " + " | ".join(figures) + " |", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
