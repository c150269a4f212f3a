"""NaN and infinite coordinates are refused, naming the array and its first
offending row, whatever the array's memory layout; finite coordinates of any
magnitude are accepted, and the exact kinds answer them alike."""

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


# Every call that takes points, with the table it is given.
CALLS = {
    "construction": ("search_points", lambda engine, table: K(table, MAX_DIST, engine.method)),
    "find_neighbours": ("query_points", lambda engine, table: engine.find_neighbours(table, 4)),
    "count_neighbours": ("query_points", lambda engine, table: engine.count_neighbours(table)),
    "weighted count": ("query_points",
                       lambda engine, table: engine.count_neighbours(table, distance_weight_factor=2.0)),
}
INFINITIES = {f"{sign}inf on axis {axis}": (sign, axis) for sign in "+-" for axis in range(3)}


@pytest.mark.parametrize("infinity", INFINITIES.values(), ids=INFINITIES.keys())
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_infinite_coordinates_are_refused(method, call, infinity):
    name, run = call
    sign, axis = infinity
    engine = K(np.random.default_rng(4).random((40, 3), dtype=np.float32), MAX_DIST, method)
    table = np.random.default_rng(5).random((600, 3), dtype=np.float32)
    table[517, axis] = float(sign + "inf")
    with pytest.raises(ValueError) as raised:
        run(engine, table)
    assert str(raised.value) == f"{name} row 517 has an infinite coordinate"


def test_the_first_non_finite_row_decides_and_a_nan_names_its_row(method):
    engine = K(np.random.default_rng(4).random((40, 3), dtype=np.float32), MAX_DIST, method)
    for rows, expected in [
        ({3: [np.inf, np.nan, 0.0]}, "row 3 has a NaN coordinate"),   # a NaN beside an infinity
        ({3: [0.0, 0.0, -np.inf], 9: [np.nan, 0.0, 0.0]}, "row 3 has an infinite coordinate"),
        ({3: [np.nan, 0.0, 0.0], 9: [np.inf, 0.0, 0.0]}, "row 3 has a NaN coordinate"),
    ]:
        table = np.random.default_rng(6).random((20, 3), dtype=np.float32)
        for row, values in rows.items():
            table[row] = values
        for name, run in CALLS.values():
            with pytest.raises(ValueError) as raised:
                run(engine, table)
            assert str(raised.value) == f"{name} {expected}"


def test_unknown_method_is_reported_after_the_infinity():
    table = np.zeros((5, 3), np.float32)
    table[2, 1] = np.inf
    with pytest.raises(ValueError, match="^search_points row 2 has an infinite coordinate$"):
        K(table, MAX_DIST, "bogus")


def test_coordinates_whose_differences_overflow_are_accepted_alike():
    """Finite coordinates up to the float32 limit: their differences and squares
    overflow to infinity, which lies beyond every radius, and no answer holds a
    NaN distance."""
    top = np.finfo(np.float32).max
    rng = np.random.default_rng(8)
    extremes = np.array([top, -top, top * 0.75, -top * 0.5, 1e30, -1e30, 0.0], np.float32)
    points = np.concatenate([
        rng.choice(extremes, size=(300, 3)),
        rng.choice(extremes, size=(100, 3)) + rng.random((100, 3), dtype=np.float32),
        rng.random((100, 3), dtype=np.float32),
    ]).astype(np.float32)
    queries = np.concatenate([points[::7], rng.choice(extremes, size=(50, 3))]).astype(np.float32)
    radius = 1e19   # its square is finite; 1e30 - 0 squared is not
    answers = {}
    with np.errstate(over="ignore", invalid="ignore"):
        for method in sorted(EXACT_METHODS):
            engine = K(points, radius, method)
            rows, distances = engine.find_neighbours(queries, 8)
            totals = engine.count_neighbours(queries)
            assert not np.isnan(distances).any() and not np.isnan(totals).any()
            assert (totals > 1).sum() > len(queries) // 2   # coincident extremes find each other
            check_knn(points, queries, 8, radius, rows, distances, exact=True)
            answers[method] = (np.sort(distances, axis=1), totals)
    first, *rest = answers.values()
    for other in rest:
        np.testing.assert_array_equal(other[0], first[0])
        np.testing.assert_array_equal(other[1], first[1])
