"""Each allocation of a call refused in turn: whichever one fails, once or from
then on, the call gives the right answer or a MemoryError, never the internal
failure, another exception, a crash or a wrong answer; no thread that it starts
outlives it; and the next call gives the right answer. The allocator that
refuses them (failing_allocator.cpp) is built here and preloaded into a child
interpreter that walks each case (failing_allocations_child.py)."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import METHODS

HERE = Path(__file__).parent
CASES = [f"{what} {method}" for what in ("build", "find many rows", "find one row", "count", "weighted count",
                                         "getstate", "setstate", "pickle.loads") for method in METHODS]
CASES.append("indices_by_field")


def pool_text(name):
    """The MemoryError of the case's worker pool when its own allocation is
    refused; None for a call that makes no pool. The child's pools have three
    workers, but a call that the work of one worker fills gets one alone: a
    query of one row, the empty engine that unpickling builds first, and a k-d
    tree over the child's few points."""
    if name.startswith(("getstate", "setstate")) or name == "indices_by_field":
        return None
    alone = name.startswith(("find one row", "pickle.loads")) or name == "build kdtree"
    return f"memory for a worker pool of {'1 thread' if alone else '3 threads'} cannot be allocated"


def named_texts(name):
    """(texts the case must show, parts no text may hold). The child's engines
    have cells_per_radius 2 and hundreds of points, so a MemoryError naming an
    offset list of one cell per radius, or an index over no points, names a
    size the caller never asked for. Unpickling first builds an engine over the
    empty table of `__getnewargs__`; its index, when memory for it fails, is
    named without a count. Only the calls on one thread refuse their
    allocations in the same order in every run, so only they must show a text."""
    never = {"cells_per_radius 1:", "over 0 search points"}
    what, _, method = name.rpartition(" ")
    if method not in ("voxel", "hybrid", "graph") or what not in ("setstate", "pickle.loads"):
        return set(), never
    shown = {"cells_per_radius 2: an offset list of 5³ entries cannot be allocated"}
    if what == "pickle.loads":
        shown.add(f'memory for a "{method}" index cannot be allocated')
    return shown, never


@pytest.fixture(scope="module")
def allocator(tmp_path_factory):
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the failing allocator with")
    library = tmp_path_factory.mktemp("allocator") / "failing_allocator.so"
    subprocess.run([compiler, "-std=c++20", "-O2", "-shared", "-fPIC", "-o", str(library),
                    str(HERE / "failing_allocator.cpp")], check=True)
    return library


@pytest.mark.parametrize("name", CASES)
def test_each_refused_allocation_is_a_memory_error(allocator, name):
    env = dict(os.environ, LD_PRELOAD=str(allocator), KESRA_NUM_THREADS="3")
    done = subprocess.run([sys.executable, str(HERE / "failing_allocations_child.py"), name], capture_output=True,
                          text=True, timeout=300, env=env)
    last_runs = "\n".join(done.stderr.splitlines()[-5:])
    assert done.returncode == 0, f"the child ended with {done.returncode}; its last lines:\n{last_runs}"
    found = json.loads(done.stdout)
    for mode, walked in found.items():
        assert walked["wrong"] == [], mode
        assert walked["runs"] > 1, mode  # the call allocates, so something was refused
    if pool_text(name) is not None:
        assert pool_text(name) in found["once"]["texts"]
    shown, never = named_texts(name)
    assert shown <= set(found["once"]["texts"])
    for mode, walked in found.items():
        assert [text for text in walked["texts"] if any(part in text for part in never)] == [], mode
