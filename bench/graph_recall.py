"""Recall of the approximate "graph" kind under the conditions users meet.

    python -m bench.graph_recall [--quick] [--degrees 16,32,64]

Recall is the share of the exact k nearest within r (from the exact "voxel"
kind) that the graph's answer holds; a found point counts when its distance is
at most the exact k-th distance, so ties count either way. Each cloud is asked
twice: with queries at search points (each jittered by a hundredth of r) and
with queries off the points (each search point moved by normal noise of r / 2
on every axis). The clouds are a uniform cube, the survey, and uniform clouds in
which every location holds several coincident points.
"""

from __future__ import annotations

import argparse

import numpy as np

import kesra
from bench.workloads import K, SEED, read_survey, survey_tiles, uniform_cloud, uniform_radius

QUERIES = 20_000
# Where the queries stand: (what the table calls it, r divided by the noise's σ).
PLACEMENTS = (("at the points", 100), ("off the points, σ = r / 2", 2))


def recall(points, queries, radius, degree, exact):
    engine = kesra.KesraNNSEngine(points, radius, method="graph", graph_degree=degree)
    _, got = engine.find_neighbours(queries, K)
    return recall_of(got, exact)


def recall_of(got, exact):
    """The share of the exact answer's neighbours (rows, distances) that the
    distances `got` hold."""
    _, want = exact
    wanted = (want >= 0).sum(axis=1)
    kth = np.where(wanted > 0, want[np.arange(len(want)), np.maximum(wanted - 1, 0)], -1.0)
    right = ((got >= 0) & (got <= kth[:, None])).sum(axis=1)
    return np.minimum(right, wanted).sum() / max(wanted.sum(), 1)


def placed_queries(points, radius, rng):
    """The QUERIES search points picked at random, and (placement, float32 queries)
    for each of PLACEMENTS: the picks moved by normal noise on every axis."""
    picks = points[rng.choice(len(points), size=min(QUERIES, len(points)), replace=False)]
    return picks, [(where, (picks + rng.normal(scale=radius / divisor, size=picks.shape)).astype(np.float32))
                   for where, divisor in PLACEMENTS]


def clouds(quick: bool, survey: bool = True):
    """(name, points, radius) of each cloud; the survey's only when `survey` is
    true and its tiles are found. Reading the survey draws nothing, so the other
    clouds are the same either way."""
    rng = np.random.default_rng(SEED + 11)
    n = 50_000 if quick else 1_000_000
    yield "uniform cube", uniform_cloud(n, rng), uniform_radius(n)
    if survey and survey_tiles():
        points = read_survey(survey_tiles()[:8] if quick else None)
        yield "survey, r = 5 ft", points, 5.0
        yield "survey, r = 15 ft", points, 15.0
    for copies in (4, 8, 32):
        distinct = uniform_cloud(n // copies, rng)
        # The radius holds about 32 distinct locations, so 32 × copies points.
        yield f"uniform, {copies} points at each location", np.repeat(distinct, copies, axis=0), \
            uniform_radius(n // copies)


def asked_clouds(quick: bool, wanted=None, survey: bool = True):
    """(name, points, radius, picks, placements) of each cloud of clouds(), or of
    those named in `wanted`, with this script's queries: they are drawn for every
    cloud, wanted or not, one after the other from one generator, so that every
    script on these clouds asks the same queries.

    The survey clouds take their draws too, so where the survey is found the
    later clouds' queries differ from where it is not. With `survey` false the
    survey is neither looked for nor read, and every cloud's queries are those
    of a run without it, whether it is there or not."""
    rng = np.random.default_rng(SEED + 12)
    for name, points, radius in clouds(quick, survey):
        picks, placements = placed_queries(points, radius, rng)
        if wanted is None or name in wanted:
            yield name, points, radius, picks, placements


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--degrees", default="16,32,64")
    args = parser.parse_args(argv)
    degrees = [int(d) for d in args.degrees.split(",")]
    print("| cloud | median points within r of a point | queries | "
          + " | ".join(f"graph_degree {d}" for d in degrees) + " |")
    print("|---|---|---|" + "---|" * len(degrees))
    for name, points, radius, picks, placements in asked_clouds(args.quick):
        voxel = kesra.KesraNNSEngine(points, radius)
        # The point itself is within r of itself, so it is left out of the figure.
        density = f"{np.median(voxel.count_neighbours(picks)) - 1:.0f}"
        for where, queries in placements:
            exact = voxel.find_neighbours(queries, K)
            figures = [f"{100 * recall(points, queries, radius, d, exact):.1f} %" for d in degrees]
            print(f"| {name} | {density} | {where} | " + " | ".join(figures) + " |", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
