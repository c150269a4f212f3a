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
