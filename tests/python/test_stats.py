import numpy as np
import pytest

import kesra

# Cells of edge 1.0: three points in cell (0,0,0), one in (1,0,0), ten in (5,5,5).
POINTS = np.array(
    [[0.1, 0.1, 0.1], [0.5, 0.5, 0.5], [0.9, 0.2, 0.3], [1.5, 0.5, 0.5]] + [[5.5, 5.5, 5.5]] * 10, np.float32
)
GRID = {"num_cells": 3, "max_points_per_cell": 10, "mean_points_per_cell": float(np.float32(14) / np.float32(3))}


@pytest.mark.parametrize(
    "method, settings, extra",
    [
        ("voxel", {}, {}),
        ("kdtree", {}, None),
        ("hybrid", {"subtree_threshold": 3}, {"num_subtrees": 1}),  # only the ten-point cell is dense
        ("hybrid", {"subtree_threshold": 10}, {"num_subtrees": 0}),
        ("hybrid", {"subtree_threshold": 0}, {"num_subtrees": 2}),  # a threshold of 0 acts as 1
        ("graph", {"graph_degree": 5}, {"graph_degree": 5}),
        ("graph", {"graph_degree": 0}, {"graph_degree": 1}),
    ],
)
def test_grid_stats_and_length(method, settings, extra):
    engine = kesra.KesraNNSEngine(POINTS, 1.0, method, **settings)
    stats = engine.grid_stats()
    if extra is None:
        assert stats is None
    else:
        assert stats == {**GRID, **extra}
        assert list(stats) == list(GRID) + list(extra)
        assert type(stats["mean_points_per_cell"]) is float
        assert stats is not engine.grid_stats()
    assert len(engine) == len(POINTS) and bool(engine)
    assert engine.method == method


def test_mean_is_a_single_precision_quotient():
    points = np.array([[0.5, 0.5, 0.5]] * 8 + [[1.5, 0.5, 0.5], [2.5, 0.5, 0.5]], np.float32)
    stats = kesra.KesraNNSEngine(points, 1.0).grid_stats()
    assert stats["mean_points_per_cell"] == 3.3333332538604736


def test_empty_voxel_engine():
    engine = kesra.KesraNNSEngine(np.zeros((0, 3), np.float32), 1.0)
    assert engine.grid_stats() == {"num_cells": 0, "max_points_per_cell": 0, "mean_points_per_cell": 0.0}
    assert len(engine) == 0 and not engine
