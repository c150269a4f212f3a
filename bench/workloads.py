"""The benchmark workloads: fixed-seed synthetic clouds and the airborne survey.

Every workload is a set of float32 (N, 3) search points, float32 (Q, 3) query
points, a radius and k. `prepare` writes the arrays once into the cache folder
as .npy files, so that each measuring child process loads them instead of
generating them again; the returned `Workload` records only paths and numbers.
"""

from __future__ import annotations

import dataclasses
import glob
import json
import math
import os
import pickle
from pathlib import Path

import numpy as np

from tests.oracle import squared_distances

SEED = 20240611
K = 16
TARGET_NEIGHBOURS = 32
# The repository's parent folder holds the shared data sets; KESRA_SURVEY_DIR names another place.
SURVEY_DIR = Path(os.environ.get("KESRA_SURVEY_DIR",
                                 Path(__file__).resolve().parents[1].parent / "shared" / "data" / "raleigh-lidar"))


@dataclasses.dataclass
class Workload:
    name: str
    title: str
    points_path: str
    queries_path: str
    radius: float
    k: int
    n_points: int
    n_queries: int
    repeats: int
    # Which optional cases run on this workload.
    small_calls: bool = False
    single_thread: bool = False
    hnsw: bool = True
    unbounded_knn: bool = True
    median_count: float | None = None
    note: str = ""
    oracle_path: str = ""

    def load(self) -> tuple[np.ndarray, np.ndarray]:
        return np.load(self.points_path), np.load(self.queries_path)


def uniform_radius(n: int) -> float:
    """Radius of a ball holding TARGET_NEIGHBOURS points of n uniform ones in the unit cube."""
    return (TARGET_NEIGHBOURS / (n * 4.0 / 3.0 * math.pi)) ** (1.0 / 3.0)


def radius_for_median_count(points: np.ndarray, queries: np.ndarray, target: int, sample: int,
                            rng: np.random.Generator) -> float:
    """The radius at which the median sampled query has `target` points strictly within it."""
    picks = queries[rng.choice(len(queries), size=min(sample, len(queries)), replace=False)]
    kth = np.empty(len(picks), dtype=np.float64)
    for i, q in enumerate(picks):
        d2 = squared_distances(q, points)
        kth[i] = np.partition(d2, target - 1)[target - 1]
    # Just above the target-th distance, so that the target-th point is strictly inside.
    return float(np.nextafter(np.float32(math.sqrt(np.median(kth))), np.float32(np.inf)))


def uniform_cloud(n: int, rng: np.random.Generator) -> np.ndarray:
    return rng.random((n, 3), dtype=np.float32)


def surface_cloud(n: int, rng: np.random.Generator) -> np.ndarray:
    """A wavy terrain-like sheet with sensor noise and denser blobs (vegetation, buildings)."""
    n_clustered = n * 3 // 10
    n_even = n - n_clustered
    xy_even = rng.random((n_even, 2))
    centres = rng.random((60, 2))
    spreads = rng.uniform(0.005, 0.03, size=60)
    which = rng.integers(0, 60, size=n_clustered)
    xy_cluster = centres[which] + rng.normal(size=(n_clustered, 2)) * spreads[which, None]
    xy = np.vstack([xy_even, np.mod(xy_cluster, 1.0)])
    x, y = xy[:, 0], xy[:, 1]
    z = (0.08 * np.sin(6.0 * x) * np.cos(5.0 * y) + 0.015 * np.sin(37.0 * x + 11.0 * y)
         + rng.normal(scale=0.002, size=n))
    # Blobs stand up from the surface, like canopies.
    z[n_even:] += np.abs(rng.normal(scale=0.01, size=n_clustered))
    cloud = np.column_stack([x, y, z]).astype(np.float32)
    return cloud[rng.permutation(n)]


def survey_tiles() -> list[str]:
    return sorted(glob.glob(str(SURVEY_DIR / "ept" / "*.laz")))


def read_survey(paths: list[str] | None = None) -> np.ndarray:
    """The survey's points as float32, shifted by the dataset offset first so that
    the coordinates keep their centimetre precision in float32."""
    import laspy  # needs the lazrs backend for LAZ

    offset = np.array(json.loads((SURVEY_DIR / "ept" / "entwine.json").read_text())["offset"],
                      dtype=np.float64)
    parts = []
    for path in paths if paths is not None else survey_tiles():
        las = laspy.read(path)
        xyz = np.column_stack([np.asarray(las.x), np.asarray(las.y), np.asarray(las.z)])
        parts.append((xyz - offset).astype(np.float32))
    return np.vstack(parts)


ORACLE_ROWS = 2000


def _attach_oracle(w: Workload, points: np.ndarray, queries: np.ndarray) -> Workload:
    """Computes the exact answer for a fixed sample of query rows once, for every child to check against."""
    from bench.measure import Oracle
    rows = np.random.default_rng(7).choice(len(queries), size=min(ORACLE_ROWS, len(queries)), replace=False)
    oracle = Oracle(points, queries, np.sort(rows), w.radius, w.k)
    w.oracle_path = w.points_path.replace(".points.npy", f".r{w.radius:.9g}.oracle.pkl")
    with open(w.oracle_path, "wb") as f:
        pickle.dump(oracle, f, protocol=pickle.HIGHEST_PROTOCOL)
    w.median_count = float(np.median(oracle.counts()))
    return w


def _save(cache: Path, name: str, points: np.ndarray, queries: np.ndarray) -> tuple[str, str]:
    p, q = cache / f"{name}.points.npy", cache / f"{name}.queries.npy"
    np.save(p, np.ascontiguousarray(points, dtype=np.float32))
    np.save(q, np.ascontiguousarray(queries, dtype=np.float32))
    return str(p), str(q)


W4_RADII = (5.0, 15.0)


def w4_name(radius: float) -> str:
    return f"W4-r{radius:g}"


def w3_sizes(quick: bool) -> tuple[int, int]:
    return (10_000, 200_000) if quick else (100_000, 10_000_000)


def w3_name(n: int) -> str:
    return f"W3-{n // 1000}k" if n < 1_000_000 else f"W3-{n // 1_000_000}M"


def workload_names(quick: bool) -> list[str]:
    """The name of every workload `prepare` makes in this mode, in its order, W4's
    included whether or not the survey data is there."""
    return [*map(w4_name, W4_RADII), "W1", "W2", *map(w3_name, w3_sizes(quick))]


def selects(prefixes: set[str] | None, name: str) -> bool:
    """Whether --only's prefixes (None: all) select the workload `name`."""
    return prefixes is None or any(name.startswith(p) for p in prefixes)


def prepare(cache: Path, quick: bool, only: set[str] | None = None) -> tuple[list[Workload], dict]:
    """Builds every workload whose name starts with one of `only` (None: all; W4
    first, as it is reported first) and returns them with a dict of workloads that
    could not be made and why."""
    cache.mkdir(parents=True, exist_ok=True)
    workloads: list[Workload] = []
    skipped: dict[str, str] = {}
    repeats = 3 if quick else 5

    def wanted(name: str) -> bool:
        return selects(only, name)

    # W4: the survey, every fourth point jittered by up to 0.1 ft on each axis as the queries.
    radii = [radius for radius in W4_RADII if wanted(w4_name(radius))]
    if radii:
        try:
            points = read_survey()
            rng = np.random.default_rng(SEED + 4)
            if quick:
                # A central window keeps the survey's density at a fraction of its size.
                centre = np.median(points[:, :2], axis=0)
                half = 900.0
                inside = np.all(np.abs(points[:, :2] - centre) < half, axis=1)
                points = points[inside]
            queries = points[::4] + rng.uniform(-0.1, 0.1, size=(len(points[::4]), 3)).astype(np.float32)
            pp, qp = _save(cache, "W4", points, queries)
            for radius in radii:
                w = Workload(w4_name(radius), f"W4 survey, r = {radius:g} ft", pp, qp, radius, K,
                             len(points), len(queries), repeats, single_thread=radius == 5.0,
                             note="Raleigh airborne LiDAR, 77 LAZ tiles" + (" (central window)" if quick else ""))
                workloads.append(_attach_oracle(w, points, queries))
        except Exception as error:  # a missing reader or data set must not stop the synthetic runs
            skipped["W4"] = f"{type(error).__name__}: {error}"

    n1 = 50_000 if quick else 1_000_000
    if wanted("W1"):
        rng = np.random.default_rng(SEED + 1)
        points, queries = uniform_cloud(n1, rng), uniform_cloud(n1, rng)
        pp, qp = _save(cache, "W1", points, queries)
        w = Workload("W1", "W1 uniform", pp, qp, uniform_radius(n1), K, n1, n1, repeats,
                     small_calls=True, single_thread=True, note="unit cube")
        workloads.append(_attach_oracle(w, points, queries))

    if wanted("W2"):
        rng = np.random.default_rng(SEED + 2)
        points = surface_cloud(n1, rng)
        picks = points[rng.integers(0, n1, size=n1)]
        probe = radius_for_median_count(points, picks, TARGET_NEIGHBOURS, 200 if quick else 400, rng)
        queries = picks + rng.normal(scale=probe / 10.0, size=picks.shape).astype(np.float32)
        radius = radius_for_median_count(points, queries, TARGET_NEIGHBOURS, 200 if quick else 400, rng)
        pp, qp = _save(cache, "W2", points, queries)
        w = Workload("W2", "W2 surface", pp, qp, radius, K, n1, n1, repeats,
                     note="wavy noisy sheet with denser blobs; queries are jittered cloud points")
        workloads.append(_attach_oracle(w, points, queries))

    for n in w3_sizes(quick):
        name = w3_name(n)
        if not wanted(name):
            continue
        rng = np.random.default_rng(SEED + 3 + n)
        points, queries = uniform_cloud(n, rng), uniform_cloud(n1, rng)
        pp, qp = _save(cache, name, points, queries)
        big = n >= 5_000_000
        w = Workload(name, f"W3 uniform, N = {n:,}", pp, qp, uniform_radius(n), K, n, n1,
                     3 if big else repeats, hnsw=not big, unbounded_knn=not big,
                     note="W1 at another size, same queries count")
        workloads.append(_attach_oracle(w, points, queries))
    return workloads, skipped
