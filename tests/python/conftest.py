import numpy as np
import pytest

import kesra
from tests.oracle import squared_distance_table, squared_radius

METHODS = ["voxel", "kdtree", "hybrid", "graph"]
# Kinds whose answers are exact; the graph walk may miss neighbours.
EXACT_METHODS = {"voxel", "kdtree", "hybrid"}


@pytest.fixture(params=METHODS)
def method(request):
    return request.param


def make_cloud(rng, lattice_rows, random_rows):
    """Points on a 0.25 lattice (duplicates, and many pairs exactly 0.5 apart)
    followed by random points in the same box, as float32."""
    lattice = rng.integers(0, 6, size=(lattice_rows, 3)) * 0.25
    scattered = rng.random((random_rows, 3)) * 1.5
    return np.concatenate([lattice, scattered]).astype(np.float32)


def check_knn(points, queries, k, max_dist, rows, distances, exact):
    """Checks a find_neighbours answer against brute force. Exact kinds must
    return the k nearest (ties in any order); the approximate kind only true
    neighbours, nearest first."""
    d2 = squared_distance_table(queries, points)
    r2 = squared_radius(max_dist)
    assert rows.shape == distances.shape == (len(queries), k)
    assert rows.dtype == np.int32 and distances.dtype == np.float32
    for q in range(len(queries)):
        within = np.flatnonzero(d2[q] < r2)
        expected = np.sort(d2[q, within])[:k]
        valid = rows[q] >= 0
        n = int(valid.sum())
        assert valid[:n].all() and not valid[n:].any()
        assert (rows[q, n:] == -1).all() and (distances[q, n:] == -1.0).all()
        got = rows[q, :n]
        assert len(set(got.tolist())) == n
        assert (d2[q, got] < r2).all()
        np.testing.assert_array_equal(distances[q, :n], np.sqrt(d2[q, got]))
        assert (np.diff(distances[q, :n]) >= 0).all()
        if exact:
            assert n == len(expected)
            np.testing.assert_array_equal(d2[q, got], expected)


@pytest.fixture(scope="session")
def cloud():
    rng = np.random.default_rng(7)
    points = make_cloud(rng, 600, 900)
    queries = np.concatenate([make_cloud(rng, 100, 150), points[:50]])
    return points, queries


@pytest.fixture(scope="session")
def engine():
    points = np.random.default_rng(3).random((64, 3), dtype=np.float32)
    return kesra.KesraNNSEngine(points, 0.3)
