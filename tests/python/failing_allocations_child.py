"""Child process of test_failed_allocations.py, run with failing_allocator.so
preloaded: python failing_allocations_child.py CASE.

For the case's call it refuses the 1st counted allocation, then the 2nd, and so
on, one run each, until a run makes fewer allocations than the number refused;
then the same with every allocation refused from the Nth on. Every run must end
in the right answer or a MemoryError, and leave no thread that it started
running; the same call made right after it, with nothing refused, must give the
right answer. Prints one JSON object: the runs made, the MemoryError texts seen
and every run that went wrong."""

import ctypes
import json
import os
import pickle
import sys
import time

import numpy as np

import kesra
import kesra._kesra

allocator = ctypes.CDLL(None)
allocator.failing_allocator_arm.argtypes = [ctypes.c_char_p, ctypes.c_long, ctypes.c_int]
allocator.failing_allocator_disarm.restype = ctypes.c_long
MODULE_PATH = kesra._kesra.__file__.encode()

RADIUS = 0.1
rng = np.random.default_rng(5)
lattice = rng.integers(0, 8, size=(600, 3)) * 0.0625  # duplicates and exact ties
POINTS = np.concatenate([lattice, rng.random((1400, 3))]).astype(np.float32)
# Enough points that the grid kinds build on all three workers of the pools; the
# graph does so with POINTS already. The k-d tree builds on one worker below
# 32768 points and allocates per node, so it builds over POINTS.
BUILD_POINTS = {"voxel": np.concatenate([POINTS, rng.random((7000, 3), dtype=np.float32)]), "kdtree": POINTS,
                "graph": POINTS}
BUILD_POINTS["hybrid"] = BUILD_POINTS["voxel"]
OTHER_POINTS = rng.random((500, 3), dtype=np.float32)
QUERIES = np.concatenate([POINTS[:100], rng.random((500, 3), dtype=np.float32)])  # three work items
SETTINGS = dict(cells_per_radius=2, subtree_threshold=8, graph_degree=8)
# A pool's workers are detached native threads: a pool that is dropped, or that
# fails part-way through starting them, tells them to stop and does not wait.
# So a call's threads may still be ending when it returns, and get this long.
THREAD_EXIT_SECONDS = 2.0


def build(method, points=POINTS, radius=RADIUS):
    return kesra.KesraNNSEngine(points, radius, method=method, **SETTINGS)


def answers(engine):
    return engine.find_neighbours(QUERIES, 4, num_threads=3), engine.count_neighbours(QUERIES, num_threads=3)


# Calls on an engine built once, with nothing refused; a call's answer is its result.
ENGINE_CALLS = {
    "find many rows": lambda engine: engine.find_neighbours(QUERIES, 5, num_threads=3),
    "find one row": lambda engine: engine.find_neighbours(QUERIES[:1], 5, num_threads=1),
    "count": lambda engine: engine.count_neighbours(QUERIES, num_threads=3),
    "weighted count": lambda engine: engine.count_neighbours(QUERIES, num_threads=3, distance_weight_factor=1.5),
    "getstate": lambda engine: engine.__getstate__(),
}


def case(name):
    """(prepare, call, observe, after_failure) for a case name "what method":
    prepare() makes the call's objects with nothing refused, call(objects) is the
    call under test, observe(objects, result) the comparable answer, and
    after_failure, when given, a (look, expected) pair checked after a
    MemoryError."""
    what, _, method = name.rpartition(" ")
    if what in ENGINE_CALLS:
        engine = build(method)
        return (lambda: engine), ENGINE_CALLS[what], (lambda _, result: result), None
    if what == "build":
        return (lambda: None), (lambda _: build(method, BUILD_POINTS[method])), (lambda _, built: answers(built)), None
    if what == "setstate":
        # Another engine's state: on failure the target keeps its own.
        state = build(method).__getstate__()
        return ((lambda: build(method, OTHER_POINTS, 0.3)),
                (lambda target: target.__setstate__(state)),
                (lambda target, _: answers(target)),
                (answers, answers(build(method, OTHER_POINTS, 0.3))))
    if what == "pickle.loads":
        pickled = pickle.dumps(build(method))
        return (lambda: None), (lambda _: pickle.loads(pickled)), (lambda _, loaded: answers(loaded)), None
    if name == "indices_by_field":
        ids = rng.integers(0, 50, size=3000)
        counts = np.bincount(ids, minlength=50).astype(np.int64)
        ids = ids.astype(np.int64)
        return (lambda: None), (lambda _: kesra.indices_by_field(ids, counts)), (lambda _, groups: groups), None
    raise SystemExit(f"unknown case {name!r}")


def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype
                and np.array_equal(a, b, equal_nan=True))
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[key], b[key]) for key in a)
    return type(a) is type(b) and a == b


def thread_count():
    """The process's threads, native ones included, which `threading` does not see."""
    return len(os.listdir("/proc/self/task"))


class Threads:
    """Whether the threads that calls start have ended: `baseline` is the
    count with no call running (the interpreter's and NumPy's own threads)."""

    def __init__(self):
        self.baseline = thread_count()

    def left(self):
        """The threads beyond the baseline that still run once the calls'
        threads have had THREAD_EXIT_SECONDS to end. Those that stay become part
        of the baseline, so that each is reported once and later runs do not
        wait for them again."""
        deadline = time.monotonic() + THREAD_EXIT_SECONDS
        while (count := thread_count()) > self.baseline and time.monotonic() < deadline:
            time.sleep(0.001)
        extra = max(count - self.baseline, 0)
        self.baseline = max(count, self.baseline)
        return extra


def walk(name, persistent, threads):
    prepare, call, observe, after_failure = case(name)
    objects = prepare()
    expected = observe(objects, call(objects))
    texts, wrong = set(), []
    for fail_at in range(1, 100_000):
        objects = prepare()
        label = f"{'from' if persistent else 'only'} allocation {fail_at}"
        # The threads of the calls before this run (preparing it, or the last
        # run's next call), so that those counted below are this run's own.
        if left := threads.left():
            wrong.append(f"{label}: {left} threads of the calls before the run still run")
        print(label, file=sys.stderr, flush=True)  # the last one names the run that ended the process
        failed = None
        if allocator.failing_allocator_arm(MODULE_PATH, fail_at, int(persistent)) != 0:
            raise SystemExit(f"the allocator did not find {MODULE_PATH!r} among the loaded objects")
        try:
            result = call(objects)
        except BaseException as error:  # noqa: BLE001 - sorted below
            failed = error
        finally:
            counted = allocator.failing_allocator_disarm()
        if left := threads.left():
            wrong.append(f"{label}: {left} threads that the call started still run")
        if failed is None:
            if not same(observe(objects, result), expected):
                wrong.append(f"{label}: a wrong answer")
        elif isinstance(failed, MemoryError):
            texts.add(str(failed))
            if after_failure is not None and not same(after_failure[0](objects), after_failure[1]):
                wrong.append(f"{label}: the objects changed after the MemoryError")
        else:
            wrong.append(f"{label}: {type(failed).__module__}.{type(failed).__qualname__}: {failed}")
        try:
            if not same(observe(objects, call(objects)), expected):
                wrong.append(f"{label}: the next call gave a wrong answer")
        except BaseException as error:  # noqa: BLE001
            wrong.append(f"{label}: the next call failed: {type(error).__qualname__}: {error}")
        if counted < fail_at:
            if left := threads.left():
                wrong.append(f"{label}: {left} threads of the next call still run")
            return fail_at, sorted(texts), wrong
    raise SystemExit("the call never stopped allocating")


if __name__ == "__main__":
    found = {}
    threads = Threads()
    for persistent in (False, True):
        runs, texts, wrong = walk(sys.argv[1], persistent, threads)
        found["persistent" if persistent else "once"] = {"runs": runs, "texts": texts, "wrong": wrong}
    json.dump(found, sys.stdout)
