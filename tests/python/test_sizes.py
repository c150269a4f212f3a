"""Sizes that cannot be represented or allocated are ordinary exceptions that
name the parameter and the size, never the internal failure."""

import numpy as np
import pytest

import kesra

POINTS = np.random.default_rng(5).random((40, 3), dtype=np.float32)
BIG = 2**62

CONSTRUCTIONS = {
    # cells_per_radius: the offset list of (2r + 1)³ entries.
    "cells 2**31-1": (dict(cells_per_radius=2**31 - 1), MemoryError,
                      "cells_per_radius 2147483647: an offset list of 4294967295³ entries cannot be allocated"),
    "cells 10**5": (dict(cells_per_radius=10**5), MemoryError,
                    "cells_per_radius 100000: an offset list of 200001³ entries cannot be allocated"),
    "cells 2**32-1": (dict(cells_per_radius=2**32 - 1), OverflowError,
                      "cells_per_radius 4294967295 does not fit a signed 32-bit integer"),
    # graph_degree: the adjacency of N × degree slots.
    "degree 2**62": (dict(method="graph", graph_degree=BIG), MemoryError,
                     f"graph_degree {BIG}: an adjacency of 40 × {BIG} slots cannot be allocated"),
    "degree 2**60": (dict(method="graph", graph_degree=2**60), MemoryError,
                     f"graph_degree {2**60}: an adjacency of 40 × {2**60} slots cannot be allocated"),
}


@pytest.mark.parametrize("case", CONSTRUCTIONS.values(), ids=CONSTRUCTIONS.keys())
def test_constructions_that_cannot_be_had(case):
    settings, error, message = case
    methods = [settings.pop("method")] if "method" in settings else ["voxel", "hybrid", "graph"]
    for method in methods:
        with pytest.raises(error) as raised:
            kesra.KesraNNSEngine(POINTS, 0.2, method=method, **settings)
        assert str(raised.value) == message, method


def test_the_kdtree_ignores_the_grid_settings():
    engine = kesra.KesraNNSEngine(POINTS, 0.2, method="kdtree", cells_per_radius=2**32 - 1, graph_degree=BIG)
    assert engine.__getnewargs__()[3:] == (2**32 - 1, 64, BIG)


def test_a_graph_without_points_needs_no_adjacency():
    engine = kesra.KesraNNSEngine(np.zeros((0, 3), np.float32), 0.2, method="graph", graph_degree=BIG)
    assert engine.grid_stats()["graph_degree"] == BIG


# The first three no array could describe; the others pass that check and fail to be allocated.
@pytest.mark.parametrize("rows, k", [(4, BIG), (0, BIG), (2**20, 2**42), (1, 2**60), (2, 2**61 // 2 - 1)])
def test_result_tables_that_cannot_be_had(engine, rows, k):
    with pytest.raises(MemoryError) as raised:
        engine.find_neighbours(np.zeros((rows, 3), np.float32), k)
    assert str(raised.value) == f"num_neighbours {k}: result tables of {rows} × {k} entries cannot be allocated"


def nan_rows(rows):
    """A (rows, 3) float32 view whose every row is the same three NaNs (row stride 0):
    any length at no cost in memory."""
    row = np.full((1, 3), np.nan, np.float32)
    return np.lib.stride_tricks.as_strided(row, shape=(rows, 3), strides=(0, 4), writeable=False)


# Every row is NaN, so a size check that ran after the NaN scan (or not at all)
# would report row 0 instead; at the limit itself the NaN scan is what answers.
LIMIT = 2**32 - 1
TOO_MANY = f"an index holds at most {LIMIT} points"
NAN_ROW = "row 0 has a NaN coordinate"
REFUSALS = {
    "construction 2**32": ("build", 2**32, None, ValueError, f"search_points has {2**32} rows; {TOO_MANY}"),
    "construction 2**32+1": ("build", 2**32 + 1, None, ValueError, f"search_points has {2**32 + 1} rows; {TOO_MANY}"),
    "construction at the limit": ("build", LIMIT, None, ValueError, f"search_points {NAN_ROW}"),
    "query 2**36, k 2**62": ("find", 2**36, BIG, MemoryError,
                             f"num_neighbours {BIG}: result tables of {2**36} × {BIG} entries cannot be allocated"),
    "query 2**36, k 2**25": ("find", 2**36, 2**25, MemoryError,
                             f"num_neighbours {2**25}: result tables of {2**36} × {2**25} entries cannot be allocated"),
    "query 2**36, k 2**25-1": ("find", 2**36, 2**25 - 1, ValueError, f"query_points {NAN_ROW}"),
}


@pytest.mark.parametrize("case", REFUSALS.values(), ids=REFUSALS.keys())
def test_sizes_refused_before_any_work(case, method, capfd):
    call, rows, k, error, message = case
    table = nan_rows(rows)
    with pytest.raises(error) as raised:
        if call == "build":
            kesra.KesraNNSEngine(table, 0.2, method=method)
        else:
            kesra.KesraNNSEngine(POINTS, 0.2, method=method).find_neighbours(table, k)
    assert str(raised.value) == message
    assert capfd.readouterr().err == ""
