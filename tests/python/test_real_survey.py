"""Exact answers and pickling on real airborne LiDAR: a few tiles of the Raleigh survey.

Real scans have what synthetic clouds lack: points in scan lines, duplicated
returns, dense canopies beside empty roofs. Every exact index kind must agree
with a brute-force float32 oracle that uses the same rounding as the index
((dx*dx + dy*dy) + dz*dz in float32, strictly below r*r in float32), and every
kind must answer the same after a pickle round trip.
"""

import json
import os
import pickle
from pathlib import Path

import numpy as np
import pytest

laspy = pytest.importorskip("laspy")
pytest.importorskip("lazrs")
import kesra  # noqa: E402  (after the skips: without a LAZ reader there is nothing to test)
from tests.oracle import squared_distance_table, squared_distances, squared_radius  # noqa: E402

# One depth-4 node of the survey's octree and every ancestor or sibling that
# holds points in its x-y box; cropped to that box they give the full density
# of about 45,000 points over 844 x 844 ft.
TILES = ("0-0-0-0", "1-0-0-0", "1-0-0-1", "2-1-0-1", "2-1-0-2", "3-2-1-3", "3-2-1-4", "4-4-2-8")
BOX_DEPTH, BOX_X, BOX_Y = 4, 4, 2


def survey_dir() -> Path | None:
    here = Path(__file__).resolve()
    # Beside the repository: <repository>/../shared/data holds the shared data sets.
    candidates = [os.environ.get("KESRA_SURVEY_DIR"),
                  here.parents[2].parent / "shared" / "data" / "raleigh-lidar"]
    for candidate in candidates:
        if candidate and (Path(candidate) / "ept" / "entwine.json").is_file():
            return Path(candidate)
    return None


@pytest.fixture(scope="module")
def survey_feet():
    """The cropped survey as stored: float64 feet, about 640,000 ft from the origin, and the survey's offset."""
    root = survey_dir()
    if root is None:
        pytest.skip("the Raleigh survey data is not present")
    meta = json.loads((root / "ept" / "entwine.json").read_text())
    bounds, offset = np.array(meta["bounds"], dtype=np.float64), np.array(meta["offset"], dtype=np.float64)
    span = (bounds[3] - bounds[0]) / 2**BOX_DEPTH
    low = bounds[:2] + span * np.array([BOX_X, BOX_Y])
    parts = []
    for tile in TILES:
        las = laspy.read(root / "ept" / f"{tile}.laz")
        xyz = np.column_stack([np.asarray(las.x), np.asarray(las.y), np.asarray(las.z)])
        inside = np.all((xyz[:, :2] >= low) & (xyz[:, :2] < low + span), axis=1)
        parts.append(xyz[inside])
    return np.vstack(parts), offset


@pytest.fixture(scope="module")
def survey(survey_feet):
    xyz, offset = survey_feet
    # The offset comes off in float64, so float32 keeps the centimetres.
    points = np.ascontiguousarray((xyz - offset).astype(np.float32))
    rng = np.random.default_rng(11)
    # Queries: survey points themselves (zero distances, duplicates), jittered ones and boundary ones.
    exact = points[rng.choice(len(points), 300, replace=False)]
    jittered = points[rng.choice(len(points), 900, replace=False)]
    jittered = jittered + rng.uniform(-0.1, 0.1, size=jittered.shape).astype(np.float32)
    # Queries whose float32 offset from a survey point is exactly (3, 4, 0) or (9, 12, 0): that point
    # lies exactly at 5 ft or 15 ft and must be left out, the radius being exclusive.
    boundary = []
    for step in ((3.0, 4.0, 0.0), (9.0, 12.0, 0.0)):
        base = points[rng.choice(len(points), 200, replace=False)]
        moved = base + np.float32(step)
        exact_step = np.all(moved - base == np.float32(step), axis=1)
        boundary.append(moved[exact_step][:50])
    queries = np.ascontiguousarray(np.vstack([exact, jittered, *boundary]).astype(np.float32))
    return points, queries


def oracle(points, queries, radius, k):
    """Per query: the count strictly within r and the k smallest float32 squared distances within r
    (ascending, inf-padded), by brute force over every point."""
    r2 = squared_radius(radius)
    counts = np.empty(len(queries), dtype=np.int64)
    nearest = np.empty((len(queries), k), dtype=np.float32)
    for start in range(0, len(queries), 32):
        d2 = squared_distance_table(queries[start:start + 32], points)
        within = d2 < r2
        counts[start:start + 32] = within.sum(axis=1)
        nearest[start:start + 32] = np.sort(np.where(within, d2, np.inf), axis=1)[:, :k]
    return counts, nearest


def check_rows(points, queries, idx, dist, counts, nearest, k):
    for row in range(len(queries)):
        n = min(counts[row], k)
        assert (idx[row, n:] == -1).all() and (dist[row, n:] == -1.0).all(), f"row {row}: padding"
        listed = idx[row, :n]
        assert (listed >= 0).all() and len(set(listed.tolist())) == n, f"row {row}: indices {listed}"
        # Each listed point really lies at the listed distance ...
        assert np.array_equal(dist[row, :n], np.sqrt(squared_distances(queries[row], points[listed]))), \
            f"row {row}: distances"
        # ... and the row holds exactly the k smallest, nearest first (ties may pick either point).
        assert np.array_equal(dist[row, :n], np.sqrt(nearest[row, :n])), f"row {row}: not the k nearest"


@pytest.fixture(scope="module")
def oracles(survey):
    cache = {}

    def get(radius, k):
        if (radius, k) not in cache:
            cache[radius, k] = oracle(*survey, radius, k)
        return cache[radius, k]
    return get


# k sits near the median count at each radius, so rows are both padded and cut.
@pytest.mark.parametrize("radius, k", [(5.0, 4), (15.0, 16)])
@pytest.mark.parametrize("method, settings", [
    ("voxel", {}),
    ("voxel", {"cells_per_radius": 3}),
    ("kdtree", {}),
    ("hybrid", {}),
    ("hybrid", {"subtree_threshold": 4}),
])
def test_exact_kinds_match_float32_oracle(survey, oracles, method, settings, radius, k):
    points, queries = survey
    counts, nearest = oracles(radius, k)
    assert (counts < k).any() and (counts > k).any()
    engine = kesra.KesraNNSEngine(points, radius, method=method, **settings)
    idx, dist = engine.find_neighbours(queries, k)
    assert idx.dtype == np.int32 and dist.dtype == np.float32 and idx.shape == (len(queries), k)
    check_rows(points, queries, idx, dist, counts, nearest, k)
    assert np.array_equal(engine.count_neighbours(queries), counts.astype(np.float32))


@pytest.mark.parametrize("method", ["voxel", "kdtree", "hybrid", "graph"])
def test_pickle_round_trip_answers_the_same(survey, method):
    points, queries = survey
    engine = kesra.KesraNNSEngine(points, 15.0, method=method)
    copy = pickle.loads(pickle.dumps(engine))
    assert len(copy) == len(engine) == len(points)
    for got, want in zip(copy.find_neighbours(queries, 16), engine.find_neighbours(queries, 16)):
        assert np.array_equal(got, want)
    assert np.array_equal(copy.count_neighbours(queries), engine.count_neighbours(queries))
    assert np.array_equal(copy.count_neighbours(queries, distance_weight_factor=2.0),
                          engine.count_neighbours(queries, distance_weight_factor=2.0))


# At the stored coordinates float32 keeps only ~0.06 ft, close to the cell size
# at small radii: the grid kinds must still reach every neighbour (the graph
# its exact entry, the nearest), as the k-d tree does.
@pytest.mark.parametrize("radius", [0.05, 0.2, 4.0])
def test_grid_kinds_are_exact_at_the_stored_coordinates(survey_feet, radius):
    xyz, _ = survey_feet
    points = np.ascontiguousarray(xyz.astype(np.float32))
    queries = np.ascontiguousarray(points[::50])
    k = 8
    counts, nearest = oracle(points, queries, radius, k)
    assert (counts >= 1).all()  # every query is a survey point
    for method in ("voxel", "hybrid", "graph"):
        engine = kesra.KesraNNSEngine(points, radius, method=method)
        idx, dist = engine.find_neighbours(queries, k)
        if method == "graph":
            assert np.array_equal(dist[:, 0], np.where(counts > 0, np.sqrt(nearest[:, 0]), -1.0)), method
            continue
        check_rows(points, queries, idx, dist, counts, nearest, k)
        assert np.array_equal(engine.count_neighbours(queries), counts.astype(np.float32)), method
