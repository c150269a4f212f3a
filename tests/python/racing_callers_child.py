"""Child process of test_racing_callers.py, for the cases where the fault would
end the process: python racing_callers_child.py CASE.

"environment": threads make calls that start worker pools, which read the
pool settings, while another thread sets and deletes those settings and other
variables through os.environ. Prints a JSON object: the calls made by each kind
of caller and every wrong outcome.

"hook CALL": CALL's argument converts through caller code (`__index__` or
`__float__`) that replaces the memory of the call's table in place, as
unpickling into it does, and then gives a valid value. Each table the hook can
put there is tried on every kind. Prints a JSON object: every outcome that was
neither a clean refusal nor the answer for the table as the hook left it, and
the refusals seen. The label of each case goes to stderr before it runs, so
that the last one names a case that ended the process.
"""

import ctypes
import json
import os
import sys
import threading
import time

import numpy as np

import kesra

K = kesra.KesraNNSEngine
METHODS = ["voxel", "kdtree", "hybrid", "graph"]
RADIUS = 0.1


def rows_of(count, seed):
    return np.random.default_rng(seed).random((count, 3), dtype=np.float32)


# --- environment ------------------------------------------------------------

RACE_SECONDS = 2.0
# The writer holds the interpreter lock for its whole switch interval, and each
# call must take the lock to begin and to end: short intervals let the callers
# begin many more calls, and so read the settings many more times, while the
# writer runs.
SWITCH_INTERVAL = 0.0002
# Values the pool settings take in turn; every one is accepted (text that is no
# number is ignored), so each call must answer. The other names are set and
# deleted with them, so that the table of variables grows by many entries at
# each turn: the C library reallocates its array as it grows, freeing the old.
SETTINGS = {
    "KESRA_NUM_THREADS": ["1", "3", "+2", "4"],
    "KESRA_NUM_CPUS": ["2", "5"],
    "KESRA_MIN_STACK": ["65536", "1048576", "0", "junk"],
}
OTHER_NAMES = [f"KESRA_RACE_OTHER_{i}" for i in range(14)]
# A table of about this many variables is reallocated to a new place often as
# it grows by one; a much larger one grows in place.
VARIABLES = 100


def variables_in_c_table():
    try:
        table = ctypes.POINTER(ctypes.c_char_p).in_dll(ctypes.CDLL(None), "environ")
    except (OSError, ValueError):
        return None
    count = 0
    while table[count] is not None:
        count += 1
    return count


def environment():
    sys.setswitchinterval(SWITCH_INTERVAL)
    count = variables_in_c_table()
    if count is not None:
        for i in range(VARIABLES - count):
            os.environ[f"KESRA_RACE_PAD_{i}"] = "x"

    points, queries = rows_of(3000, 1), rows_of(3000, 2)
    engine = K(points, RADIUS)
    expected = engine.count_neighbours(queries, num_threads=1)
    small = points[:16]
    stop = threading.Event()
    calls = {"count": 0, "construction": 0}
    wrong = []

    def change_settings():
        turn = 0
        while not stop.is_set():
            for name, values in SETTINGS.items():
                os.environ[name] = values[turn % len(values)]
            for name in OTHER_NAMES:
                os.environ[name] = "1"
            for name in [*SETTINGS, *OTHER_NAMES]:
                del os.environ[name]
            turn += 1

    def count():
        while not stop.is_set():
            totals = engine.count_neighbours(queries, num_threads=0)
            calls["count"] += 1
            if not np.array_equal(totals, expected):
                wrong.append("count_neighbours: a wrong answer")

    def construct():
        while not stop.is_set():
            method = METHODS[calls["construction"] % len(METHODS)]
            built = K(small, RADIUS, method)
            calls["construction"] += 1
            if len(built) != len(small):
                wrong.append(f"{method} construction: {len(built)} points")

    def recording(work):
        def run():
            try:
                work()
            except BaseException as error:  # noqa: BLE001 - every failure is reported
                wrong.append(f"{work.__name__}: {type(error).__name__}: {error}")
                stop.set()
        return run

    threads = [threading.Thread(target=recording(change_settings))]
    threads += [threading.Thread(target=recording(work)) for work in [count] * 4 + [construct] * 4]
    for thread in threads:
        thread.start()
    stop.wait(RACE_SECONDS)
    stop.set()
    for thread in threads:
        thread.join()
    return {"calls": calls, "wrong": wrong}


# --- conversion hooks -------------------------------------------------------

ENGINE_POINTS = rows_of(2000, 3)
SMALL_ROWS, LARGE_ROWS = 50, 20_000


def with_nan(table, row):
    table[row, 2] = np.nan
    return table


# What a hook puts in the table's place: (rows of the table before, the table
# after). Tables of LARGE_ROWS lie in memory of their own, which the system
# takes back when they are freed (the test lowers the C library's threshold for
# that), so reading one after the hook faults at once.
REPLACEMENTS = {
    "a smaller table": (LARGE_ROWS, lambda: rows_of(SMALL_ROWS, 4)),
    "a larger table": (SMALL_ROWS, lambda: rows_of(LARGE_ROWS, 5)),
    "other values of the same shape": (LARGE_ROWS, lambda: rows_of(LARGE_ROWS, 6)),
    "a NaN in row 7": (LARGE_ROWS, lambda: with_nan(rows_of(SMALL_ROWS, 7), 7)),
    "float64 values": (LARGE_ROWS, lambda: rows_of(SMALL_ROWS, 8).astype(np.float64)),
    "two columns": (LARGE_ROWS, lambda: rows_of(SMALL_ROWS, 9)[:, :2].copy()),
}


class Replacing:
    """An argument whose conversion gives `value` after replacing the memory of
    `table` with a copy of `after`'s, in a new bytes buffer, as unpickling into
    the table does."""

    def __init__(self, table, after, value):
        self.table, self.after, self.value = table, after, value

    def replace(self):
        self.table.__setstate__((1, self.after.shape, self.after.dtype, False, self.after.tobytes()))

    def __index__(self):
        self.replace()
        return self.value

    def __float__(self):
        self.replace()
        return float(self.value)


ENGINES = {}


def engine(method):
    if method not in ENGINES:
        ENGINES[method] = K(ENGINE_POINTS, RADIUS, method)
    return ENGINES[method]


# The argument's plain value, and the call with the table and the argument
# (plain or Replacing) in place, giving a comparable answer.
CALLS = {
    "find_neighbours num_neighbours": (4, lambda m, t, a: engine(m).find_neighbours(t, a)),
    "find_neighbours num_threads": (2, lambda m, t, a: engine(m).find_neighbours(t, 4, num_threads=a)),
    "find_neighbours epsilon": (0.0, lambda m, t, a: engine(m).find_neighbours(t, 4, epsilon=a)),
    "count_neighbours num_threads": (2, lambda m, t, a: engine(m).count_neighbours(t, num_threads=a)),
    "count_neighbours distance_weight_factor": (
        1.5, lambda m, t, a: engine(m).count_neighbours(t, distance_weight_factor=a)),
    "construction max_dist": (RADIUS, lambda m, t, a: K(t, a, m).__getstate__()),
    "construction cells_per_radius": (2, lambda m, t, a: K(t, RADIUS, m, cells_per_radius=a).__getstate__()),
    "construction subtree_threshold": (8, lambda m, t, a: K(t, RADIUS, m, subtree_threshold=a).__getstate__()),
    "construction graph_degree": (8, lambda m, t, a: K(t, RADIUS, m, graph_degree=a).__getstate__()),
}


def outcome(run):
    """("answer", the answer) or ("refusal", its text). An exception that is not
    an Exception, such as the internal failure, is no clean refusal and ends the
    child."""
    try:
        return "answer", run()
    except SystemError:
        raise
    except Exception as error:  # noqa: BLE001 - any clean refusal is accepted
        return "refusal", f"{type(error).__name__}: {error}"


def same(a, b):
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    return type(a) is type(b) and a == b


def hooks(name):
    value, call = CALLS[name]
    wrong, refusals = [], {}
    for replacement, (rows_before, make_after) in REPLACEMENTS.items():
        after = make_after()
        for method in METHODS:
            label = f"{name}, {replacement}, {method}"
            print(label, file=sys.stderr, flush=True)
            expected = outcome(lambda: call(method, after.copy(), value))
            table = np.zeros((rows_before, 3), np.float32)
            got = outcome(lambda: call(method, table, Replacing(table, after, value)))
            if got[0] == "refusal":
                refusals[label] = got[1]
            elif expected[0] == "refusal":
                wrong.append(f"{label}: an answer where the table as the hook left it gives {expected[1]}")
            elif not same(got[1], expected[1]):
                wrong.append(f"{label}: an answer other than the one for the table as the hook left it")
    return {"wrong": wrong, "refusals": refusals}


if __name__ == "__main__":
    case = sys.argv[1]
    found = environment() if case == "environment" else hooks(case.removeprefix("hook "))
    json.dump(found, sys.stdout)
