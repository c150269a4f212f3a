import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import kesra
from conftest import EXACT_METHODS, check_knn
from tests.oracle import squared_distance_table, squared_radius

MAX_DIST = 0.5


@pytest.fixture
def built(method, cloud):
    points, _ = cloud
    return kesra.KesraNNSEngine(points, MAX_DIST, method, cells_per_radius=2, subtree_threshold=4, graph_degree=8)


@pytest.mark.parametrize("k", [1, 5, 40])
def test_find_neighbours_matches_brute_force(method, built, cloud, k):
    points, queries = cloud
    rows, distances = built.find_neighbours(queries, k)
    check_knn(points, queries, k, MAX_DIST, rows, distances, method in EXACT_METHODS)


def test_counts_match_brute_force(method, built, cloud):
    points, queries = cloud
    within = squared_distance_table(queries, points) < squared_radius(MAX_DIST)
    totals = built.count_neighbours(queries)
    assert totals.dtype == np.float32 and totals.shape == (len(queries),)
    expected = within.sum(axis=1).astype(np.float32)
    if method in EXACT_METHODS:
        np.testing.assert_array_equal(totals, expected)
    else:
        assert (totals <= expected).all()
    # None means absent, and an exponent of zero (of either sign) weighs every neighbour 1.
    for factor in (None, 0.0, -0.0, -1e-50):
        np.testing.assert_array_equal(built.count_neighbours(queries, distance_weight_factor=factor), totals)


@pytest.mark.parametrize("factor", [1.0, 2.5])
def test_weighted_counts_match_brute_force(factor, cloud):
    points, queries = cloud
    d2 = squared_distance_table(queries, points)
    r = np.float32(MAX_DIST)
    base = np.float32(1) - np.sqrt(d2) * (np.float32(1) / r)
    weights = np.where(d2 < r * r, np.maximum(base, 0).astype(np.float64) ** factor, 0.0)
    engine = kesra.KesraNNSEngine(points, MAX_DIST, "kdtree")
    totals = engine.count_neighbours(queries, distance_weight_factor=factor)
    np.testing.assert_allclose(totals, weights.sum(axis=1), rtol=1e-5, atol=1e-5)


def test_nan_weight_factor_is_accepted(engine):
    queries = np.zeros((2, 3), np.float32)
    assert engine.count_neighbours(queries, distance_weight_factor=float("nan")).shape == (2,)


def test_negative_epsilon_acts_as_its_magnitude(built, cloud):
    _, queries = cloud
    for a, b in zip(built.find_neighbours(queries, 6, epsilon=0.3), built.find_neighbours(queries, 6, epsilon=-0.3)):
        np.testing.assert_array_equal(a, b)


def views(array):
    """The same logical table as strided, flipped and column-sliced views."""
    wide = np.zeros((len(array) * 2, 5), np.float32)
    wide[::2, 1:4] = array
    return {
        "every other row": wide[::2, 1:4],
        "flipped rows": np.ascontiguousarray(array[::-1])[::-1],
        "flipped columns": np.ascontiguousarray(array[:, ::-1])[:, ::-1],
        "fortran order": np.asfortranarray(array),
    }


@pytest.mark.parametrize("view", list(views(np.zeros((1, 3), np.float32))))
def test_views_are_read_in_logical_order(view, cloud):
    points, queries = cloud
    point_view = views(points)[view]
    query_view = views(queries)[view]
    assert not (point_view.flags.c_contiguous and query_view.flags.c_contiguous)
    engine = kesra.KesraNNSEngine(point_view, MAX_DIST)
    reference = kesra.KesraNNSEngine(points, MAX_DIST)
    for got, want in zip(engine.find_neighbours(query_view, 7), reference.find_neighbours(queries, 7)):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(engine.count_neighbours(query_view), reference.count_neighbours(queries))


def test_results_do_not_depend_on_thread_count(built, cloud):
    _, queries = cloud
    many = np.tile(queries, (4, 1))  # several work items
    one = built.find_neighbours(many, 9, num_threads=1)
    for threads in (2, 5):
        for got, want in zip(built.find_neighbours(many, 9, num_threads=threads), one):
            np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(
            built.count_neighbours(many, num_threads=threads), built.count_neighbours(many, num_threads=1)
        )


def test_empty_tables(method):
    empty = np.zeros((0, 3), np.float32)
    engine = kesra.KesraNNSEngine(empty, 1.0, method)
    assert len(engine) == 0 and not engine
    queries = np.ones((4, 3), np.float32)
    rows, distances = engine.find_neighbours(queries, 3)
    assert (rows == -1).all() and (distances == -1.0).all()
    assert (engine.count_neighbours(queries) == 0).all()
    rows, distances = engine.find_neighbours(empty, 5)
    assert rows.shape == distances.shape == (0, 5)
    assert (rows.dtype, distances.dtype) == (np.int32, np.float32)
    assert engine.count_neighbours(empty).shape == (0,)


def test_zero_neighbours_gives_empty_rows(built, cloud):
    _, queries = cloud
    rows, distances = built.find_neighbours(queries, 0)
    assert rows.shape == distances.shape == (len(queries), 0)


def test_result_arrays_are_new_writeable_and_outlive_the_engine(cloud):
    points, queries = cloud
    engine = kesra.KesraNNSEngine(points, MAX_DIST)
    rows, distances = engine.find_neighbours(queries, 4)
    totals = engine.count_neighbours(queries)
    again, _ = engine.find_neighbours(queries, 4)
    assert not np.shares_memory(rows, again)
    expected = (rows.copy(), distances.copy(), totals.copy())
    del engine
    for array, want in zip((rows, distances, totals), expected):
        assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata is False
        np.testing.assert_array_equal(array, want)
        array[...] = 0  # the memory is the array's to write


def test_two_threads_query_one_engine_at_once(cloud):
    points, queries = cloud
    engine = kesra.KesraNNSEngine(points, MAX_DIST, "hybrid")
    many = np.tile(queries, (40, 1))
    expected = engine.find_neighbours(many, 8)
    barrier = threading.Barrier(2)
    results, errors = [], []

    def query():
        try:
            barrier.wait()
            results.append(engine.find_neighbours(many, 8, num_threads=2))
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=query) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    for rows, distances in results:
        np.testing.assert_array_equal(rows, expected[0])
        np.testing.assert_array_equal(distances, expected[1])


def test_other_threads_run_during_construction_and_queries():
    rng = np.random.default_rng(1)
    points = rng.random((400_000, 3), dtype=np.float32)
    ticks = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        time.sleep(0.01)

        def ticks_during(call):
            before = ticks[0]
            result = call()
            return ticks[0] - before, result

        built_ticks, engine = ticks_during(lambda: kesra.KesraNNSEngine(points, 0.05, "kdtree"))
        query_ticks, _ = ticks_during(lambda: engine.find_neighbours(points, 16, num_threads=1))
    finally:
        stop.set()
        spinner.join()
    # A call holding the interpreter would leave the spinner no time at all.
    assert built_ticks > 100 and query_ticks > 100


def test_progress_draws_nothing_when_stderr_is_not_a_terminal():
    script = (
        "import numpy as np, kesra\n"
        "p = np.random.default_rng(0).random((5000, 3), dtype=np.float32)\n"
        "e = kesra.KesraNNSEngine(p, 0.1)\n"
        "e.find_neighbours(p, 3, progress=True)\n"
        "e.count_neighbours(p, progress=np.True_)\n"
        "print('done')\n"
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, env={"TERM": "xterm"}, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == b"done\n" and run.stderr == b""
