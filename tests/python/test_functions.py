import numpy as np
import pytest

import kesra


def ids(*values):
    return np.array(values, np.int64)


@pytest.mark.parametrize(
    "row_ids, counts, expected",
    [
        (ids(), ids(), {}),
        (ids(), ids(0, 0), {0: [], 1: []}),
        (ids(1, 0, 1), ids(1, 2), {0: [1], 1: [0, 2]}),
        (ids(2, 2, 0, 2), ids(1, 0, 3), {0: [2], 1: [], 2: [0, 1, 3]}),
    ],
)
def test_groups(row_ids, counts, expected):
    result = kesra.indices_by_field(row_ids, counts)
    assert list(result) == list(expected)
    for key, rows in expected.items():
        assert type(key) is int
        assert result[key].dtype == np.uint64 and result[key].ndim == 1 and result[key].flags.writeable
        assert result[key].tolist() == rows


@pytest.mark.parametrize(
    "row_ids, counts, message",
    [
        (ids(), ids(0, 2), "unique id 1 appears 0 times but its count is 2"),
        (ids(0), ids(1, 1), "unique id 1 appears 0 times but its count is 1"),
        (ids(0, 0), ids(1), "unique id 0 appears more times than its count"),
        (ids(-1), ids(1), "unique id -1 out of range"),
        (ids(0), ids(), "unique id 0 out of range"),
        (ids(0, 0, 5), ids(1), "unique id 0 appears more times than its count"),
        (ids(5, 0, 0), ids(1), "unique id 5 out of range"),
        (ids(2**32), ids(1), "unique id 4294967296 out of range"),
        (ids(0, 1), ids(1, -1), "count of unique id 1 is negative: -1"),
    ],
)
def test_refusals(row_ids, counts, message):
    with pytest.raises(ValueError) as caught:
        kesra.indices_by_field(row_ids, counts)
    assert str(caught.value) == message


def test_strided_inputs_are_read_in_logical_order():
    row_ids = ids(9, 1, 9, 0, 9, 1)[1::2]  # 1, 0, 1
    counts = ids(2, 9, 1)[::-2]  # 1, 2
    result = kesra.indices_by_field(row_ids, counts)
    assert result[0].tolist() == [1] and result[1].tolist() == [0, 2]


def test_available_methods_returns_a_new_list_each_time():
    first = kesra.available_methods()
    assert first == ["voxel", "kdtree", "hybrid", "graph"]
    first.append("x")
    assert kesra.available_methods() == ["voxel", "kdtree", "hybrid", "graph"]
