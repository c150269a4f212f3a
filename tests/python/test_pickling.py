import pickle
import random
import re
import struct
import sys
import threading

import numpy as np
import pytest

import kesra
from conftest import EXACT_METHODS, check_knn
from tests.oracle import squared_distance_table, squared_radius

METHOD_VARIANTS = {"voxel": 0, "kdtree": 1, "hybrid": 2, "graph": 3}
EOF_MESSAGE = "io error: unexpected end of file"


def layout(record):
    """Walks an engine record field by field, independently of the
    module: where its counts, cell-map entries and method bytes lie, and the
    item counts that its length follows from."""
    out = {"counts": [], "lists": []}
    pos = 0

    def u64(at):
        return struct.unpack_from("<Q", record, at)[0]

    def take_list(item_bytes):
        nonlocal pos
        count = u64(pos)
        out["counts"].append(pos)
        out["lists"].append(count)
        pos += 8 + count * item_bytes
        return count

    def voxel():
        nonlocal pos
        pos += 8  # cell_size, inv_cell_size
        out["n"] = take_list(12)
        take_list(4)
        out["c"] = take_list(12)
        take_list(4)
        out["lookup"] = (pos + 8, u64(pos))
        take_list(16)
        out["o"] = take_list(12)

    def hybrid():
        voxel()
        take_list(4)
        out["k"] = take_list(13)

    def graph():
        nonlocal pos
        hybrid()
        out["degree_at"] = pos
        out["degree"] = u64(pos)
        pos += 8
        out["a"] = take_list(4)

    def kdtree():
        out["n"] = take_list(12)
        take_list(4)
        out["k"] = take_list(13)

    out["variant"] = struct.unpack_from("<I", record, 0)[0]
    pos = 4
    [voxel, kdtree, hybrid, graph][out["variant"]]()
    pos += 4  # max_dist
    method_length = u64(pos)
    out["method"] = (pos + 8, method_length)
    pos += 8 + method_length + 4 + 8 + 8
    out["end"] = pos
    return out


def index_record_length(method, shape):
    grid = 60 + 16 * shape.get("n", 0) + 32 * shape.get("c", 0) + 12 * shape.get("o", 0)
    if method == "voxel":
        return grid
    if method == "kdtree":
        return 24 + 16 * shape["n"] + 13 * shape["k"]
    hybrid = grid + 16 + 4 * shape["c"] + 13 * shape["k"]
    if method == "hybrid":
        return hybrid
    return hybrid + 16 + 4 * shape["a"]


def answers(engine, queries):
    rows, distances = engine.find_neighbours(queries, 6)
    return rows, distances, engine.count_neighbours(queries)


def assert_same_answers(a, b):
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def snapshot(engine, queries):
    return engine.method, len(engine), engine.grid_stats(), answers(engine, queries)


def assert_unchanged(engine, queries, before):
    method, length, stats, found = before
    assert engine.method == method
    assert len(engine) == length
    assert engine.grid_stats() == stats
    assert_same_answers(answers(engine, queries), found)


@pytest.fixture(scope="module")
def points():
    rng = np.random.default_rng(11)
    cloud = rng.random((1200, 3), dtype=np.float32)
    cloud[::9] = cloud[1::9][: len(cloud[::9])]  # exact duplicates
    return cloud


@pytest.fixture(scope="module")
def queries():
    return np.random.default_rng(12).random((200, 3), dtype=np.float32)


def test_empty_kdtree_engine_record():
    engine = kesra.KesraNNSEngine(np.zeros((0, 3), np.float32), 2.5, "kdtree", 3, 5, 7)
    expected = (
        struct.pack("<I", 1)
        + bytes(24)
        + struct.pack("<f", 2.5)
        + struct.pack("<Q", 6)
        + b"kdtree"
        + struct.pack("<IQQ", 3, 5, 7)
    )
    state = engine.__getstate__()
    assert type(state) is bytes and len(state) == 66
    assert state == expected


def test_getnewargs_with_default_settings(points):
    engine = kesra.KesraNNSEngine(points, 2.5)
    args = engine.__getnewargs__()
    assert type(args) is tuple and len(args) == 6
    array, *rest = args
    assert isinstance(array, np.ndarray) and array.dtype == np.float32 and array.shape == (0, 3)
    assert rest == [2.5, "voxel", 1, 64, 16]
    assert [type(v) for v in rest] == [float, str, int, int, int]
    assert engine.__getnewargs__()[0] is not array


@pytest.mark.parametrize(
    "settings",
    [
        dict(max_dist=0.1, cells_per_radius=1, subtree_threshold=64, graph_degree=16),
        dict(max_dist=0.25, cells_per_radius=2, subtree_threshold=4, graph_degree=3),
        dict(max_dist=0.4, cells_per_radius=0, subtree_threshold=0, graph_degree=0),
    ],
)
def test_record_lengths_and_round_trips(method, points, queries, settings):
    engine = kesra.KesraNNSEngine(points, method=method, **settings)
    state = engine.__getstate__()
    assert engine.__getstate__() == state

    shape = layout(state)
    assert shape["variant"] == METHOD_VARIANTS[method]
    assert shape["end"] == len(state)
    assert len(state) == 36 + len(method) + index_record_length(method, shape)
    if method != "kdtree":
        r = max(settings["cells_per_radius"], 1)
        assert shape["n"] == len(engine)
        assert shape["c"] == engine.grid_stats()["num_cells"]
        assert shape["o"] == (2 * r + 1) ** 3
    if method == "graph":
        assert shape["a"] == len(engine) * max(settings["graph_degree"], 1)

    loaded = pickle.loads(pickle.dumps(engine))
    assert type(loaded) is kesra.KesraNNSEngine
    assert_unchanged(loaded, queries, snapshot(engine, queries))
    assert loaded.__getnewargs__()[1:] == engine.__getnewargs__()[1:]

    # Written again, only the order of the cell map's entries may differ.
    again = loaded.__getstate__()
    assert len(again) == len(state)
    if "lookup" in shape:
        start, m = shape["lookup"]
        end = start + 16 * m
        assert again[:start] == state[:start] and again[end:] == state[end:]
        entries = lambda record: sorted(record[i : i + 16] for i in range(start, end, 16))
        assert entries(again) == entries(state)
    else:
        assert again == state


def test_setstate_replaces_every_field_and_ignores_trailing_bytes(points, queries):
    source = kesra.KesraNNSEngine(points, 0.2, "graph", 2, 8, 5)
    target = kesra.KesraNNSEngine(points[:10], 0.9, "kdtree")
    assert target.__setstate__(source.__getstate__() + b"\x00trailing\xff") is None
    assert_unchanged(target, queries, snapshot(source, queries))
    assert target.__getnewargs__()[1:] == (np.float32(0.2).item(), "graph", 2, 8, 5)
    # By keyword, and from a subclass of bytes.
    class Record(bytes):
        pass

    empty = kesra.KesraNNSEngine(np.zeros((0, 3), np.float32), 1.0, "voxel")
    target.__setstate__(state=Record(empty.__getstate__()))
    assert target.method == "voxel" and len(target) == 0


@pytest.mark.parametrize("state", [bytearray(b"\x01"), memoryview(b"\x01"), "text", None, 5])
def test_state_must_be_bytes(points, queries, state):
    engine = kesra.KesraNNSEngine(points, 0.2, "hybrid")
    before = snapshot(engine, queries)
    with pytest.raises(TypeError) as raised:
        engine.__setstate__(state)
    name = type(state).__qualname__
    expected = "'None' is not an instance of 'bytes'" if state is None else f"'{name}' object is not an instance of 'bytes'"
    assert str(raised.value) == expected
    assert raised.value.__notes__ == ["while processing 'state'"]
    assert_unchanged(engine, queries, before)


def test_setstate_arguments_are_matched_first(points):
    engine = kesra.KesraNNSEngine(points, 0.2)
    state = engine.__getstate__()
    for call in (lambda: engine.__setstate__(), lambda: engine.__setstate__(state, state),
                 lambda: engine.__setstate__(record=state), lambda: engine.__setstate__(state, state=state)):
        with pytest.raises(TypeError, match=r"KesraNNSEngine\.__setstate__\(\)"):
            call()


def corrupted(record, at, replacement):
    return record[:at] + replacement + record[at + len(replacement) :]


def test_decoding_failures_leave_the_engine_unchanged(points, queries):
    small = kesra.KesraNNSEngine(points[:40], 0.3, "hybrid", 1, 4)
    state = small.__getstate__()
    shape = layout(state)
    method_at, method_length = shape["method"]
    rows_at = shape["counts"][1] + 8  # original_indices[0]
    engine = kesra.KesraNNSEngine(points, 0.2, "kdtree")
    before = snapshot(engine, queries)

    cases = [
        (corrupted(state, 0, struct.pack("<I", 4)), "invalid value: integer `4`, expected variant index 0 <= i < 4"),
        (corrupted(state, 0, struct.pack("<I", 2**32 - 1)),
         "invalid value: integer `4294967295`, expected variant index 0 <= i < 4"),
        # A list count larger than the input: the input runs out.
        (corrupted(state, shape["counts"][0], struct.pack("<Q", 10**6)), EOF_MESSAGE),
        (corrupted(state, shape["counts"][-1], struct.pack("<Q", 2**64 - 1)), EOF_MESSAGE),
        # The method's byte count beyond the input, then bytes that are not UTF-8.
        (corrupted(state, method_at - 8, struct.pack("<Q", 10**9)), "io error: "),
        (corrupted(state, method_at, b"\xff"), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"),
        (corrupted(state, method_at + 1, b"\xe2\x82"),
         "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 1"),
        (corrupted(state, method_at + method_length - 1, b"\xf0"),
         "string is not valid utf8: incomplete utf-8 byte sequence from index 5"),
        # Decoded, but not an index this system could have built.
        (corrupted(state, rows_at, state[rows_at + 4 : rows_at + 8]),
         "invalid record: original_indices is not a permutation of the rows"),
        (corrupted(state, shape["counts"][3] + 8, struct.pack("<I", 1)), "invalid record: cell_starts does not begin at 0"),
    ]
    for record, message in cases:
        with pytest.raises(ValueError) as raised:
            engine.__setstate__(record)
        assert str(raised.value) == message
    # Cut anywhere: inside the method's bytes its count exceeds what is left.
    for length in range(len(state)):
        with pytest.raises(ValueError) as raised:
            engine.__setstate__(state[:length])
        inside_method = method_at <= length < method_at + method_length
        assert str(raised.value) == ("io error: " if inside_method else EOF_MESSAGE), length
    assert_unchanged(engine, queries, before)


def test_invalid_trees_and_graphs_are_refused(points):
    tree = kesra.KesraNNSEngine(points[:100], 0.3, "kdtree").__getstate__()
    node_list = 4 + 8 + 12 * 100 + 8 + 4 * 100  # the count of the node list
    graph = kesra.KesraNNSEngine(points[:100], 0.3, "graph", graph_degree=4).__getstate__()
    degree_at = layout(graph)["degree_at"]
    engine = kesra.KesraNNSEngine(points, 0.2, "voxel")
    for record, message in [
        (corrupted(tree, node_list + 8 + 4, b"\x07"), "invalid record: a k-d split_dim is not 0, 1, 2 or 3"),
        (corrupted(tree, node_list + 8 + 9, struct.pack("<I", 0)), "invalid record: a k-d node is reached more than once"),
        (corrupted(graph, degree_at, struct.pack("<Q", 0)), "invalid record: degree is 0"),
        (corrupted(graph, degree_at, struct.pack("<Q", 2)), "invalid record: adjacency does not hold degree slots per point"),
    ]:
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            engine.__setstate__(record)
    assert engine.method == "voxel" and len(engine) == len(points)


def mutations(record, rng, rounds):
    """Damaged copies of `record`: random bytes, bit flips, counts nudged or
    inflated, and cuts."""
    counts = layout(record)["counts"]
    for _ in range(rounds):
        damaged = bytearray(record)
        kind = rng.randrange(4)
        if kind == 0:
            for _ in range(rng.randint(1, 3)):
                damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        elif kind == 1:
            damaged[rng.randrange(len(damaged))] ^= 1 << rng.randrange(8)
        else:
            at = rng.choice(counts)
            value = struct.unpack_from("<Q", damaged, at)[0]
            if kind == 2:
                value = (value + rng.randint(-3, 3)) % 2**64
            else:
                value = rng.choice([2**64 - 1, 2**63, rng.getrandbits(64), rng.getrandbits(40), len(record)])
            struct.pack_into("<Q", damaged, at, value)
        if rng.random() < 0.1:
            del damaged[rng.randrange(len(damaged)) :]
        yield bytes(damaged)


def loaded_points(record):
    """The search points a record holds, as the caller's table: row r of the
    result is the point whose original index is r."""
    counts = layout(record)["counts"]
    n = struct.unpack_from("<Q", record, counts[0])[0]
    points = np.frombuffer(record, "<f4", 3 * n, counts[0] + 8).reshape(n, 3)
    rows = np.frombuffer(record, "<u4", n, counts[1] + 8)
    table = np.empty((n, 3), np.float32)
    table[rows] = points
    return table


def test_damaged_records_load_cleanly_or_fail_with_value_error(method, points):
    engine = kesra.KesraNNSEngine(points[:150], 0.35, method, 1, 6, 4)
    record = engine.__getstate__()
    probe = np.concatenate([points[:5], np.random.default_rng(5).random((10, 3), dtype=np.float32)])
    rng = random.Random(METHOD_VARIANTS[method])
    outcomes = {"loaded": 0, "refused": 0}
    damaged_records = [record[:length] for length in range(len(record))]
    damaged_records += list(mutations(record, rng, 2000))
    for damaged in damaged_records:
        try:
            engine.__setstate__(damaged)
        except ValueError as error:
            assert str(error), "a refusal names its reason"
            outcomes["refused"] += 1
            continue
        outcomes["loaded"] += 1
        # A loaded engine answers every member, as a built one would: the
        # exact kinds exactly, over the points and radius they loaded.
        rows, distances = engine.find_neighbours(probe, 4)
        totals = engine.count_neighbours(probe)
        len(engine), engine.grid_stats(), engine.method, engine.__getstate__()
        if method in EXACT_METHODS:
            table, max_dist = loaded_points(damaged), engine.__getnewargs__()[1]
            with np.errstate(over="ignore"):  # damaged coordinates may be huge
                check_knn(table, probe, 4, max_dist, rows, distances, exact=True)
                within = squared_distance_table(probe, table) < squared_radius(max_dist)
            np.testing.assert_array_equal(totals, within.sum(axis=1).astype(np.float32))
    assert outcomes["loaded"] > 0 and outcomes["refused"] > len(record)


def test_records_whose_fields_contradict_the_index_are_refused(points, queries):
    """Each case changes the fields of a record that loads; the engine that
    refuses it keeps its old state."""
    engines = {
        method: kesra.KesraNNSEngine(points[:300], 0.3, method, 1, 6, 4) for method in METHOD_VARIANTS
    }
    records = {method: engine.__getstate__() for method, engine in engines.items()}

    def engine_fields_at(record):
        """Offsets of max_dist, the method's count and the three settings."""
        method_at, method_length = layout(record)["method"]
        settings_at = method_at + method_length
        return {"max_dist": method_at - 12, "method": method_at - 8, "cells": settings_at,
                "threshold": settings_at + 4, "degree": settings_at + 12}

    def with_field(method, field, packed):
        record = records[method]
        return corrupted(record, engine_fields_at(record)[field], packed)

    def with_method_name(method, name):
        record = records[method]
        at = engine_fields_at(record)["method"]
        length = struct.unpack_from("<Q", record, at)[0]
        return record[:at] + struct.pack("<Q", len(name)) + name + record[at + 8 + length :]

    def grid_field(method, offset, packed):
        return corrupted(records[method], 4 + offset, packed)  # behind the variant number

    def nan_point(method, row):
        at = layout(records[method])["counts"][0] + 8 + 12 * row + 4
        return corrupted(records[method], at, struct.pack("<I", 0x7FC00000))

    def lower_root_split():
        """The tree's record with its root's split value one float step lower."""
        record = records["kdtree"]
        root_at = layout(record)["counts"][-1] + 8
        value = np.float32(struct.unpack_from("<f", record, root_at)[0])
        return corrupted(record, root_at, struct.pack("<f", np.nextafter(value, np.float32(-np.inf))))

    max_dist = "invalid record: max_dist is not a positive finite number"
    name = "invalid record: method does not name the index kind"
    cell_size = "invalid record: cell_size is not max_dist / max(cells_per_radius, 1)"
    cases = []
    for method in METHOD_VARIANTS:
        for bad in (0.0, -0.0, -0.3, np.inf, np.nan):
            cases.append((with_field(method, "max_dist", struct.pack("<f", bad)), max_dist))
        other = "kdtree" if method != "kdtree" else "voxel"
        cases.append((with_method_name(method, other.encode()), name))
        cases.append((with_method_name(method, method.upper().encode()), name))
        cases.append((nan_point(method, 7), "invalid record: a search point has a NaN coordinate"))
    for method in ("voxel", "hybrid", "graph"):
        cases.append((with_field(method, "max_dist", struct.pack("<f", 0.30000004)), cell_size))
        cases.append((with_field(method, "cells", struct.pack("<I", 2)), cell_size))
        cases.append((grid_field(method, 4, struct.pack("<f", np.float32(1) / np.float32(0.3) * np.float32(1.0000001))),
                      "invalid record: inv_cell_size is not 1 / cell_size"))
    for method in ("hybrid", "graph"):
        for threshold in (0, 300):
            cases.append((with_field(method, "threshold", struct.pack("<Q", threshold)),
                          "invalid record: the cells with a subtree are not the cells above subtree_threshold"))
    cases.append((with_field("graph", "degree", struct.pack("<Q", 5)), "invalid record: degree is not max(graph_degree, 1)"))
    cases.append((lower_root_split(),
                  "invalid record: a k-d split_value is not the least coordinate of its right subtree, or lies below "
                  "its left"))

    target = kesra.KesraNNSEngine(points, 0.2, "hybrid", 2, 8)
    before = snapshot(target, queries)
    for record, message in cases:
        with pytest.raises(ValueError) as raised:
            target.__setstate__(record)
        assert str(raised.value) == message
    assert_unchanged(target, queries, before)

    # Settings a kind does not use, and floors of 0, are not held against it.
    for method, field, packed in [("kdtree", "cells", struct.pack("<I", 2**32 - 1)),
                                  ("kdtree", "degree", struct.pack("<Q", 0)),
                                  ("voxel", "threshold", struct.pack("<Q", 0)), ("hybrid", "degree", struct.pack("<Q", 0)),
                                  ("voxel", "cells", struct.pack("<I", 0))]:
        target.__setstate__(with_field(method, field, packed))
        assert target.method == method


@pytest.mark.parametrize(
    "settings",
    [
        dict(max_dist=1.4e-45, cells_per_radius=3),  # cell size rounds to 0, its reciprocal to infinity
        dict(max_dist=0.1, cells_per_radius=7, subtree_threshold=1, graph_degree=1),
        dict(max_dist=3e38, cells_per_radius=2, subtree_threshold=0, graph_degree=0),
    ],
)
def test_records_this_system_writes_always_load(method, points, queries, settings):
    engine = kesra.KesraNNSEngine(points[:400], method=method, **settings)
    loaded = pickle.loads(pickle.dumps(engine))
    assert_unchanged(loaded, queries, snapshot(engine, queries))


def test_setstate_during_a_query_is_refused(queries):
    rng = np.random.default_rng(21)
    engine = kesra.KesraNNSEngine(rng.random((100_000, 3), dtype=np.float32), 0.03, "kdtree")
    state = engine.__getstate__()
    many_queries = rng.random((400_000, 3), dtype=np.float32)
    expected = engine.count_neighbours(queries)

    refusals = []
    query_refusals = []
    for _ in range(5):
        started = threading.Event()

        def query():
            started.set()
            try:
                engine.count_neighbours(many_queries, num_threads=1)
            except RuntimeError as error:
                # Without the interpreter lock the query can begin during one of
                # the loads below, and is refused then; the round is tried again.
                query_refusals.append(str(error))

        worker = threading.Thread(target=query)
        worker.start()
        started.wait()
        while worker.is_alive() and not refusals:
            try:
                engine.__setstate__(state)
            except RuntimeError as error:
                refusals.append(str(error))
        worker.join()
        if refusals:
            break
    assert refusals == ["Already borrowed"]
    assert set(query_refusals) <= {"Already mutably borrowed"}
    np.testing.assert_array_equal(engine.count_neighbours(queries), expected)


def test_members_during_setstate_are_refused(points):
    # Asked when the test runs, not when the module is imported: on a
    # free-threaded build, importing a module that does not declare itself safe
    # without the lock turns the lock on for the rest of the process.
    if getattr(sys, "_is_gil_enabled", lambda: True)():
        pytest.skip("__setstate__ holds the interpreter lock throughout, so no other thread can run during it")
    engine = kesra.KesraNNSEngine(points, 0.2, "graph")
    big = kesra.KesraNNSEngine(np.random.default_rng(2).random((300_000, 3), dtype=np.float32), 0.05, "graph")
    state = big.__getstate__()
    refusals = []
    load_refusals = []
    stop = threading.Event()

    def load():
        while not stop.is_set():
            try:
                engine.__setstate__(state)
            except RuntimeError as error:
                # A load that begins while the query below holds the engine is
                # refused; the next one is tried.
                load_refusals.append(str(error))

    worker = threading.Thread(target=load)
    worker.start()
    try:
        for _ in range(100_000):
            try:
                engine.count_neighbours(points[:1])
            except RuntimeError as error:
                refusals.append(str(error))
                break
    finally:
        stop.set()
        worker.join()
    assert refusals == ["Already mutably borrowed"]
    assert set(load_refusals) <= {"Already borrowed"}
