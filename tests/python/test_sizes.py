"""Sizes that cannot be represented or allocated are ordinary exceptions that
name the parameter or the allocation and its size, never the internal failure."""

import json
import os
import subprocess
import sys
import textwrap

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
    # Tables an array could describe but no machine here could hold: 2**36 totals
    # take 256 GiB, and the scan of every row alone would take minutes.
    "query 2**36, k 2**25-1": ("find", 2**36, 2**25 - 1, MemoryError,
                               f"num_neighbours {2**25 - 1}: result tables of {2**36} × {2**25 - 1} entries "
                               "cannot be allocated"),
    "query 2**59, k 1": ("find", 2**59, 1, MemoryError,
                         f"num_neighbours 1: result tables of {2**59} × 1 entries cannot be allocated"),
    "count 2**36": ("count", 2**36, None, MemoryError,
                    f"count_neighbours: a result table of {2**36} totals ({2**38} bytes) cannot be allocated"),
    "count 2**59": ("count", 2**59, None, MemoryError,
                    f"count_neighbours: a result table of {2**59} totals ({2**61} bytes) cannot be allocated"),
    # Tables that fit: the scan answers.
    "query 2**20, k 1": ("find", 2**20, 1, ValueError, f"query_points {NAN_ROW}"),
    "count 2**20": ("count", 2**20, None, ValueError, f"query_points {NAN_ROW}"),
}


@pytest.mark.parametrize("case", REFUSALS.values(), ids=REFUSALS.keys())
def test_sizes_refused_before_any_work(case, method, capfd):
    call, rows, k, error, message = case
    table = nan_rows(rows)
    with pytest.raises(error) as raised:
        if call == "build":
            kesra.KesraNNSEngine(table, 0.2, method=method)
        elif call == "find":
            kesra.KesraNNSEngine(POINTS, 0.2, method=method).find_neighbours(table, k)
        else:
            kesra.KesraNNSEngine(POINTS, 0.2, method=method).count_neighbours(table)
    assert str(raised.value) == message
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("rows", [2**32, 2**59])
def test_the_point_limit_holds_for_an_unknown_method_too(rows, capfd):
    # Refused before the scan of every row, which would report row 0.
    with pytest.raises(ValueError) as raised:
        kesra.KesraNNSEngine(nan_rows(rows), 0.2, method="bogus")
    assert str(raised.value) == f"search_points has {rows} rows; {TOO_MANY}"
    assert capfd.readouterr().err == ""


# Run in a child process whose address space is capped a little above what it
# uses already, so that the allocation of each case cannot be had on any
# machine; each case prints the text of its MemoryError. The child runs on its
# calling thread alone, and malloc keeps one arena and maps every block of
# 64 KiB or more on its own, unmapping it when freed, so that no memory that an
# earlier case reserved or freed is left to serve a later one.
MEMORY_CHILD = textwrap.dedent("""
    import json, re, resource, sys
    import numpy as np
    import kesra

    def in_use():
        with open("/proc/self/status") as status:
            return int(re.search(r"^VmSize:\\s+(\\d+)", status.read(), re.M).group(1)) * 1024

    def finite_rows(rows):
        row = np.full((1, 3), 0.5, np.float32)
        return np.lib.stride_tricks.as_strided(row, shape=(rows, 3), strides=(0, 4), writeable=False)

    def refusal(call, room):
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (in_use() + room, hard))
        try:
            call()
        except MemoryError as error:
            return str(error)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        return "accepted"

    ROWS = 2**28
    points = np.random.default_rng(1).random((40, 3), dtype=np.float32)
    cloud = np.random.default_rng(2).random((1_000_000, 3), dtype=np.float32)
    found = {}
    for method in kesra.available_methods():
        engine = kesra.KesraNNSEngine(points, 0.2, method=method)
        found[f"{method} build"] = refusal(lambda: kesra.KesraNNSEngine(finite_rows(ROWS), 0.2, method=method), 512 << 20)
        found[f"{method} count"] = refusal(lambda: engine.count_neighbours(finite_rows(ROWS)), 512 << 20)
        # Room for the copy of the points (12 MB), not for the rest of the index.
        found[f"{method} index"] = refusal(lambda: kesra.KesraNNSEngine(cloud, 0.01, method=method), 20 << 20)
    graph = kesra.KesraNNSEngine(cloud, 0.01, method="graph")
    found["graph walk"] = refusal(lambda: graph.find_neighbours(points[:3], 4), 2 << 20)
    voxel = kesra.KesraNNSEngine(cloud, 0.01)
    state = voxel.__getstate__()
    found["state size"] = str(len(state))
    found["getstate"] = refusal(voxel.__getstate__, len(state) // 4)
    found["setstate"] = refusal(lambda: kesra.KesraNNSEngine(points, 0.2).__setstate__(state), len(state) // 4)
    found["group"] = refusal(lambda: kesra.indices_by_field(np.zeros(0, np.int64), np.array([0, 2**27], np.int64)),
                             512 << 20)
    json.dump(found, sys.stdout)
""")


@pytest.fixture(scope="module")
def memory_refusals():
    env = dict(os.environ, KESRA_NUM_THREADS="1", MALLOC_ARENA_MAX="1", MALLOC_MMAP_THRESHOLD_="65536")
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    return json.loads(done.stdout)


@pytest.mark.parametrize("method", ["voxel", "kdtree", "hybrid", "graph"])
def test_memory_errors_name_the_points_the_index_and_the_totals(memory_refusals, method):
    rows = 2**28
    assert memory_refusals[f"{method} build"] == (
        f"search_points: a copy of {rows} points ({rows * 12} bytes) cannot be allocated")
    assert memory_refusals[f"{method} count"] == (
        f"count_neighbours: a result table of {rows} totals ({rows * 4} bytes) cannot be allocated")
    assert memory_refusals[f"{method} index"] == (
        f'memory for a "{method}" index over 1000000 search points cannot be allocated')


def test_memory_errors_name_what_failed(memory_refusals):
    size = int(memory_refusals["state size"])
    assert memory_refusals["graph walk"] == (
        "graph walks: visit stamps for 1000000 points (4000000 bytes per worker) cannot be allocated")
    # The record's buffer, or the bytes object copied from it, whichever fails first.
    assert memory_refusals["getstate"] in (f"a record of {size} bytes cannot be allocated",
                                           f"a bytes object of {size} bytes cannot be allocated")
    assert memory_refusals["setstate"] == (
        f"memory for the index of an engine record of {size} bytes cannot be allocated")
    assert memory_refusals["group"] == (
        f"count of unique id 1 is {2**27}: a group of {2**30} bytes cannot be allocated")


@pytest.mark.parametrize("counts", [[2**61], [3, 2**60 + 5]])
def test_groups_no_array_could_describe(counts):
    with pytest.raises(MemoryError) as raised:
        kesra.indices_by_field(np.zeros(0, np.int64), np.array(counts, np.int64))
    id = len(counts) - 1
    assert str(raised.value) == (
        f"count of unique id {id} is {counts[-1]}: a group of {counts[-1] * 8} bytes cannot be allocated")


# Each case fails the interpreter's allocations one at a time, the first, then
# the second, and so on, until the call succeeds: whichever one fails, the call
# is a MemoryError (never the internal failure), and the result objects that
# kesra makes are named in it.
NOMEMORY_ENGINE = kesra.KesraNNSEngine(POINTS, 0.5)
NOMEMORY_CALLS = {
    "find": (lambda: NOMEMORY_ENGINE.find_neighbours(POINTS[:30], 4),
             {"memory for the holder object of a result array of shape [30, 4] cannot be allocated",
              "memory for a result array of shape [30, 4] cannot be allocated"}),
    "count": (lambda: NOMEMORY_ENGINE.count_neighbours(POINTS[:30]),
              {"memory for the holder object of a result array of shape [30] cannot be allocated",
               "memory for a result array of shape [30] cannot be allocated"}),
    "groups": (lambda: kesra.indices_by_field(np.array([0, 1, 2, 1], np.int64), np.array([1, 2, 1], np.int64)),
               {"memory for the dict of 3 groups cannot be allocated",
                "memory for a result array of shape [2] cannot be allocated"}),
    "grid_stats": (NOMEMORY_ENGINE.grid_stats, set()),
    "getstate": (NOMEMORY_ENGINE.__getstate__, set()),
}


@pytest.mark.parametrize("name", NOMEMORY_CALLS)
def test_each_failed_interpreter_allocation_is_a_memory_error(name):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("this interpreter cannot fail its allocations on request")
    call, named = NOMEMORY_CALLS[name]
    texts = set()
    for failing in range(200):
        testcapi.set_nomemory(failing, failing + 1)
        try:
            call()
        except MemoryError as error:
            texts.add(str(error))
            continue
        finally:
            testcapi.remove_mem_hooks()
        break
    else:
        pytest.fail("every allocation was refused")
    assert named <= texts


# A thread's first C++ throw allocates its exception state in thread-local
# storage, and the C library ends the process ("cannot allocate memory for
# thread-local data: ABORT") when that fails. The module sets that state up for
# the importing thread when it is imported, so a first failure under a tight
# address-space limit is an ordinary MemoryError. Each child throws for the
# first time under its limit; which allocation fails first depends on the room.
FIRST_THROW_CHILD = textwrap.dedent("""
    import re, resource, sys
    import numpy as np
    import kesra

    ids = np.arange(2**24, dtype=np.int64)
    counts = np.ones(2**24, np.int64)
    with open("/proc/self/status") as status:
        in_use = int(re.search(r"^VmSize:\\s+(\\d+)", status.read(), re.M).group(1)) * 1024
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (in_use + (int(sys.argv[1]) << 20), hard))
    try:
        kesra.indices_by_field(ids, counts)
    except MemoryError:
        print("MemoryError")
""")


@pytest.mark.parametrize("room_mib", [1024, 1536])
def test_a_first_throw_under_an_address_space_limit_is_a_memory_error(room_mib):
    env = dict(os.environ, KESRA_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", FIRST_THROW_CHILD, str(room_mib)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert (done.returncode, done.stdout.strip()) == (0, "MemoryError"), done.stderr


# The same on a thread the interpreter started after the import. Its heap is
# filled at the C level, to the last 16 bytes, before it calls kesra: a thread
# whose exception state cannot be had gets a MemoryError saying so instead of
# the throw that would end the process; one that called kesra before it ran out
# has its state already and gets the query's own refusal. The blocks are freed
# before anything is printed.
STARTED_THREAD_CHILD = textwrap.dedent("""
    import ctypes, re, resource, sys, threading
    import numpy as np
    import kesra

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    engine = kesra.KesraNNSEngine(np.random.default_rng(1).random((100, 3), dtype=np.float32), 0.2)
    row = np.full((1, 3), 0.5, np.float32)
    refused = np.lib.stride_tricks.as_strided(row, shape=(2**40, 3), strides=(0, 4), writeable=False)
    blocks = (ctypes.c_void_p * 4_000_000)()
    outcome = [None, 0]

    def run(called_before):
        if called_before:
            engine.count_neighbours(row)
        with open("/proc/self/status") as status:
            in_use = int(re.search(r"^VmSize:\\s+(\\d+)", status.read(), re.M).group(1)) * 1024
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (in_use + (1 << 20), hard))
        count = 0
        for size in (1 << 16, 4096, 16):
            while count < len(blocks):
                block = libc.malloc(size)
                if not block:
                    break
                blocks[count] = block
                count += 1
        try:
            engine.count_neighbours(refused)
        except MemoryError as error:
            outcome[0] = error
        for i in range(count):
            libc.free(blocks[i])
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        outcome[1] = count

    thread = threading.Thread(target=run, args=(sys.argv[1] == "called before",))
    thread.start()
    thread.join()
    assert 0 < outcome[1] < len(blocks), outcome[1]
    print(str(outcome[0]))
""")


# The query's text needs memory of its own, so a MemoryError without it may
# come instead.
QUERY_REFUSALS = {"count_neighbours: a result table of 1099511627776 totals (4398046511104 bytes) cannot be allocated",
                  "memory for kesra's native code cannot be allocated"}


@pytest.mark.parametrize("history, texts", [
    ("fresh", QUERY_REFUSALS | {"memory for this thread's C++ exception state cannot be allocated"}),
    ("called before", QUERY_REFUSALS),
])
def test_a_first_throw_on_a_started_thread_with_no_memory_left(history, texts):
    done = subprocess.run([sys.executable, "-c", STARTED_THREAD_CHILD, history], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, KESRA_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() in texts, done.stdout
