"""Whether the grid settings of the "graph" kind change its answers.

    python -m bench.graph_settings_recall [--degree 16]

"graph" builds a hybrid grid, which cells_per_radius and subtree_threshold
shape, to find the entry point of each walk. This measures recall (as in
bench.graph_recall, exact answer from "voxel") for cells_per_radius in {1, 2}
and subtree_threshold in {1, 64, 4096} on the clouds of bench.graph_recall,
with the same seeds and query placement, so the (1, 64) column is that
script's figure: the clouds and query draws are replayed in its order. For
each cloud it also tells whether the six answers' rows and distances are
byte-identical.
"""

from __future__ import annotations

import argparse
import hashlib

import numpy as np

import kesra
from bench.graph_recall import QUERIES, asked_clouds, recall_of
from bench.workloads import K

SETTINGS = [(c, s) for c in (1, 2) for s in (1, 64, 4096)]
WANTED = ("uniform cube", "uniform, 8 points at each location")


def sameness(arrays) -> str:
    """Whether the arrays are byte-identical, else how many distinct ones and how many rows differ from the first."""
    digests = {hashlib.sha256(a.tobytes()).hexdigest() for a in arrays}
    if len(digests) == 1:
        return "identical"
    rows = max(int((a != arrays[0]).any(axis=1).sum()) for a in arrays[1:])
    return f"{len(digests)} distinct, up to {rows:,} rows differ"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--degree", type=int, default=16)
    args = parser.parse_args(argv)
    print(f"# graph_degree {args.degree}, k = {K}, {QUERIES:,} queries per row")
    print("| cloud | queries | " + " | ".join(f"c = {c}, threshold = {s}" for c, s in SETTINGS)
          + " | rows | distances |")
    print("|---|---|" + "---|" * len(SETTINGS) + "---|---|")
    for name, points, radius, _, placements in asked_clouds(False, WANTED):
        voxel = kesra.KesraNNSEngine(points, radius)
        engines = [kesra.KesraNNSEngine(points, radius, method="graph", graph_degree=args.degree,
                                        cells_per_radius=c, subtree_threshold=s) for c, s in SETTINGS]
        for where, queries in placements:
            exact = voxel.find_neighbours(queries, K)
            answers = [e.find_neighbours(queries, K) for e in engines]
            figures = [f"{100 * recall_of(d, exact):.2f} %" for _, d in answers]
            print(f"| {name} (r = {radius:.6g}) | {where} | " + " | ".join(figures)
                  + f" | {sameness([r for r, _ in answers])} | {sameness([d for _, d in answers])} |", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
