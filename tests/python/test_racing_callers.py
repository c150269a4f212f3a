"""Callers that change what kesra reads while it reads it: the pool settings
changed through os.environ while calls start pools, argument conversions whose
caller code replaces the table's memory, and a table written by another thread
during a build or a query. Each call must give the right answer or a clean
refusal (for a non-finite coordinate, the ValueError naming its row), and the
process must live on. The cases that would end the process run in a child
interpreter (racing_callers_child.py), so that a crash fails the test instead
of ending the suite."""

import json
import os
import pickle
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import kesra
from conftest import METHODS
from racing_callers_child import CALLS as HOOKED_CALLS

HERE = Path(__file__).parent
K = kesra.KesraNNSEngine
RADIUS = 0.05

# Settings of the C library's allocator for the children (glibc reads them at
# start; other C libraries ignore them). Freed memory overwritten at once and
# not kept in per-thread caches, which hand it back untouched: a read of a freed
# table of variables then faults in most runs instead of seldom.
OVERWRITE_FREED = "glibc.malloc.tcache_count=0:glibc.malloc.perturb=255"
# A fixed threshold (the default one rises as large blocks are freed): every
# table of the hooks' large size then lies in memory of its own, which the
# system takes back when the table is freed, so a read of it faults at once.
OWN_MAPPING = "glibc.malloc.mmap_threshold=65536"


def start_child(case, allocator):
    return subprocess.Popen([sys.executable, str(HERE / "racing_callers_child.py"), case], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, GLIBC_TUNABLES=allocator))


def finished(child, timeout):
    """The child's JSON report, once it has exited 0."""
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"the child did not end within {timeout} s; its last lines:\n{err[-2000:]}")
    code = child.returncode
    ending = f"signal {signal.Signals(-code).name}" if code < 0 else f"exit code {code}"
    last_lines = "\n".join(err.splitlines()[-5:])
    assert code == 0, f"the child ended with {ending}; its last lines:\n{last_lines}"
    return json.loads(out)


def test_settings_changed_through_os_environ_while_calls_start_pools():
    # Two children at once: each meets a racing read in most runs, and the two
    # together in nearly every run.
    children = [start_child("environment", OVERWRITE_FREED) for _ in range(2)]
    try:
        for child in children:
            found = finished(child, timeout=120)
            assert found["wrong"] == []
            assert found["calls"]["count"] > 0 and found["calls"]["construction"] > 0, found["calls"]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.communicate()


@pytest.mark.parametrize("call", list(HOOKED_CALLS))
def test_a_conversion_that_replaces_the_table_is_refused_or_answered_for_the_new_table(call):
    found = finished(start_child(f"hook {call}", OWN_MAPPING), timeout=300)
    assert found["wrong"] == []


# Non-finite values a writer puts in a table, and the refusal text each gives.
NON_FINITE = {"NaN": (np.nan, "a NaN coordinate"), "+inf": (np.inf, "an infinite coordinate"),
              "-inf": (-np.inf, "an infinite coordinate")}

BUILD_POINTS = np.random.default_rng(12).random((3000, 3), dtype=np.float32)
# Late in the table, so that the copy of it comes late in a build.
FLIPPED_ROW, FLIPPED_COLUMN = 2990, 1
BUILDS = 60  # of each kind


def reloading_refusal(engine):
    """How pickle.loads refuses the engine's pickle, if it does: an engine that
    kept a point it never checked cannot be restored."""
    try:
        pickle.loads(pickle.dumps(engine))
    except ValueError as error:
        return f", whose pickle.loads is refused: {error}"
    return ""


@pytest.mark.parametrize("value", NON_FINITE.values(), ids=NON_FINITE.keys())
def test_a_build_under_a_writer_is_refused_naming_the_row_or_equals_the_finite_build(value):
    bad, what = value
    refusal = f"search_points row {FLIPPED_ROW} has {what}"
    states = {method: K(BUILD_POINTS, RADIUS, method).__getstate__() for method in METHODS}
    for method in METHODS:  # a build is a function of its table
        assert K(BUILD_POINTS.copy(), RADIUS, method).__getstate__() == states[method], method

    table = BUILD_POINTS.copy()
    good = table[FLIPPED_ROW, FLIPPED_COLUMN]
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            table[FLIPPED_ROW, FLIPPED_COLUMN] = bad
            table[FLIPPED_ROW, FLIPPED_COLUMN] = good

    wrong = []
    writer = threading.Thread(target=flip)
    writer.start()
    try:
        for build in range(BUILDS):
            for method in METHODS:
                try:
                    engine = K(table, RADIUS, method)
                except ValueError as error:
                    if str(error) != refusal:
                        wrong.append(f"{method} build {build}: ValueError {error}")
                    continue
                if engine.__getstate__() != states[method]:
                    wrong.append(f"{method} build {build}: an engine unlike the build over the finite table"
                                 f"{reloading_refusal(engine)}")
    finally:
        stop.set()
        writer.join()
    assert wrong == []


QUERY_POINTS = np.random.default_rng(13).random((20_000, 3), dtype=np.float32)
QUERIES = np.random.default_rng(14).random((100_000, 3), dtype=np.float32)
# Rows the writer puts its value into, spread over the last two thirds.
WRITTEN_ROWS = np.arange(len(QUERIES) // 3, len(QUERIES), 997)
WRITE_DELAY = 0.001  # seconds into the call: past the arguments, into the search
TRIES = 3

QUERY_CALLS = {
    "find_neighbours": lambda engine, queries: engine.find_neighbours(queries, 8, num_threads=4),
    "count_neighbours": lambda engine, queries: engine.count_neighbours(queries, num_threads=4),
    "weighted count": lambda engine, queries: engine.count_neighbours(queries, num_threads=4,
                                                                      distance_weight_factor=1.5),
}


@pytest.fixture(scope="module")
def query_engines():
    return {method: K(QUERY_POINTS, RADIUS, method) for method in METHODS}


def nan_rows(answer):
    """The rows of an answer that hold a NaN: a find's distances, or totals."""
    values = answer[1] if isinstance(answer, tuple) else answer
    return np.flatnonzero(np.isnan(values).reshape(len(values), -1).any(axis=1))


def differing_rows(a, b):
    """The rows in which two answers without NaN (a find's two tables, or totals) differ."""
    pairs = zip(a, b, strict=True) if isinstance(a, tuple) else [(a, b)]
    differ = np.zeros(len(b[0] if isinstance(b, tuple) else b), bool)
    for x, y in pairs:
        differ |= (x != y).reshape(len(differ), -1).any(axis=1)
    return np.flatnonzero(differ)


@pytest.mark.parametrize("value", [NON_FINITE["NaN"], NON_FINITE["+inf"]], ids=["NaN", "+inf"])
@pytest.mark.parametrize("call", QUERY_CALLS.values(), ids=QUERY_CALLS.keys())
def test_a_query_under_a_writer_is_refused_naming_a_written_row_or_answers_as_the_finite_table(
        query_engines, method, call, value):
    bad, what = value
    refusals = {f"query_points row {row} has {what}" for row in WRITTEN_ROWS}
    engine = query_engines[method]
    expected = call(engine, QUERIES)
    # Every kind, "graph" too, answers a table alike each time.
    assert differing_rows(call(engine, QUERIES), expected).size == 0

    wrong, landed = [], 0
    for attempt in range(TRIES):
        queries = QUERIES.copy()
        started, written = threading.Event(), threading.Event()

        def write():
            started.wait()
            time.sleep(WRITE_DELAY)
            queries[WRITTEN_ROWS, 1] = bad
            written.set()

        writer = threading.Thread(target=write)
        writer.start()
        started.set()
        try:
            answer = call(engine, queries)
        except ValueError as error:
            answer = error
        landed += written.is_set()
        writer.join()
        if isinstance(answer, ValueError):
            if str(answer) not in refusals:
                wrong.append(f"try {attempt}: ValueError {answer}")
        elif (rows := nan_rows(answer)).size:
            wrong.append(f"try {attempt}: NaN in the answers of {rows.size} rows, {rows[:5].tolist()} first")
        elif (rows := differing_rows(answer, expected)).size:
            wrong.append(f"try {attempt}: the answers of {rows.size} rows unlike the finite table's, "
                         f"{rows[:5].tolist()} first")
    assert wrong == []
    assert landed > 0, "the writer came after the call every time; a longer call is needed"
