"""NaN coordinates are refused, naming the array and its first offending row,
whatever the array's memory layout; infinite coordinates are accepted."""

import numpy as np
import pytest

import kesra
from conftest import EXACT_METHODS, check_knn

K = kesra.KesraNNSEngine
MAX_DIST = 0.3


def with_nans(rows, nans, columns=3):
    """A (rows, columns) float32 table with a NaN of various bit patterns at
    each (row, column) of `nans`."""
    table = np.random.default_rng(rows).random((rows, columns), dtype=np.float32)
    patterns = [0x7FC00000, 0xFFC00000, 0x7F800001, 0xFFFFFFFF]  # quiet, negative, signalling, all ones
    bits = table.view(np.uint32)
    for i, (row, column) in enumerate(nans):
        bits[row, column] = patterns[i % len(patterns)]
    return table


# (table, first NaN row): contiguous tables and views of every layout NumPy makes.
LAYOUTS = {
    "first row": (with_nans(10, [(0, 2)]), 0),
    "last row, among many": (with_nans(3000, [(2999, 0)]), 2999),
    "two, the earlier wins": (with_nans(3000, [(1700, 1), (513, 2)]), 513),
    "block edges": (with_nans(1100, [(1024, 0), (511, 1)]), 511),
    "three in one row": (with_nans(20, [(17, 0), (17, 1), (17, 2)]), 17),
    "rows of a wider table": (with_nans(700, [(600, 4)], columns=5)[:, 2:5], 600),
    "every other row": (with_nans(700, [(601, 1), (4, 0)])[1::2], 300),
    "reversed rows": (with_nans(700, [(5, 1), (600, 0)])[::-1], 99),
    "column order": (np.asfortranarray(with_nans(700, [(400, 2)])), 400),
    "reversed columns": (with_nans(700, [(12, 0)])[:, ::-1], 12),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_nan_rows_are_named_for_every_layout(layout):
    table, row = LAYOUTS[layout]
    finite = np.random.default_rng(1).random((50, 3), dtype=np.float32)
    engine = K(finite, MAX_DIST)
    for call, name in [
        (lambda: K(table, MAX_DIST), "search_points"),
        (lambda: engine.find_neighbours(table, 3), "query_points"),
        (lambda: engine.count_neighbours(table), "query_points"),
    ]:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == f"{name} row {row} has a NaN coordinate"


def test_nan_refused_by_every_kind_after_the_earlier_checks(method):
    points = with_nans(40, [(7, 1)])
    message = "search_points row 7 has a NaN coordinate"
    with pytest.raises(ValueError, match=f"^{message}$"):
        K(points, MAX_DIST, method)
    # The radius and the shape are checked first; the method name only later.
    with pytest.raises(ValueError, match="^max_dist must be"):
        K(points, -1.0, method)
    with pytest.raises(ValueError, match=r"^search_points must have shape \(N, 3\), got \[40, 4\]$"):
        K(with_nans(40, [(7, 1)], columns=4), MAX_DIST, method)
    with pytest.raises(ValueError, match=f"^{message}$"):
        K(points, MAX_DIST, "bogus")

    engine = K(np.random.default_rng(2).random((40, 3), dtype=np.float32), MAX_DIST, method)
    queries = with_nans(30, [(29, 0)])
    with pytest.raises(ValueError, match="^query_points row 29 has a NaN coordinate$"):
        engine.find_neighbours(queries, 4, num_threads=2, epsilon=0.1, progress=True)
    with pytest.raises(ValueError, match="^query_points row 29 has a NaN coordinate$"):
        engine.count_neighbours(queries, distance_weight_factor=2.0)
    with pytest.raises(ValueError, match="^distance_weight_factor must be non-negative$"):
        engine.count_neighbours(queries, distance_weight_factor=-1.0)
    with pytest.raises(ValueError, match=r"^query_points must have shape \(N, 3\), got \[30, 2\]$"):
        engine.find_neighbours(with_nans(30, [(29, 0)], columns=2), 4)


def test_infinite_coordinates_are_accepted(method):
    rng = np.random.default_rng(3)
    points = rng.random((300, 3), dtype=np.float32)
    points[[4, 50, 51]] = [[np.inf, 0, 0], [0.5, -np.inf, 0.5], [np.inf, np.inf, -np.inf]]
    queries = rng.random((60, 3), dtype=np.float32)
    engine = K(points, MAX_DIST, method, subtree_threshold=4)
    assert len(engine) == len(points)
    rows, distances = engine.find_neighbours(queries, 6)
    # An infinite point lies at an infinite distance from every finite query.
    check_knn(points, queries, 6, MAX_DIST, rows, distances, method in EXACT_METHODS)
    assert not np.isin(rows, [4, 50, 51]).any()

    # A query with an infinite coordinate has no finite point within the radius.
    far = np.array([[np.inf, 0.5, 0.5], [0.5, -np.inf, 0.5]], np.float32)
    finite = K(points[np.isfinite(points).all(axis=1)], MAX_DIST, method)
    rows, distances = finite.find_neighbours(far, 3)
    assert (rows == -1).all() and (distances == -1.0).all()
    np.testing.assert_array_equal(finite.count_neighbours(far), [0.0, 0.0])
