"""The per-call worker pool as a process sees it: no thread outlives its call,
forks at any moment leave a working child, the stack setting is a minimum, and
a pool that cannot be built is the internal failure, before anything runs."""

import os
import re
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import kesra

K = kesra.KesraNNSEngine
RNG = np.random.default_rng(11)
POINTS = RNG.random((5000, 3), dtype=np.float32)
QUERIES = RNG.random((3000, 3), dtype=np.float32)
METHODS = ["voxel", "kdtree", "hybrid", "graph"]
ENGINE = K(POINTS, 0.05)


def threads():
    return len(os.listdir("/proc/self/task"))


def settled_threads():
    """The thread count once threads of earlier calls have left."""
    count = threads()
    while True:
        time.sleep(0.02)
        now = threads()
        if now >= count:
            return now
        count = now


def back_to(count, within=2.0):
    deadline = time.monotonic() + within
    while threads() > count:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def test_no_thread_outlives_its_call():
    before = settled_threads()
    for call in range(400):
        if call % 40 == 0:
            engine = K(POINTS, 0.05, method=METHODS[call // 40 % 4])
        rows = QUERIES[: 300 + 7 * call]
        num_threads = (0, 1, 2, 16, 64)[call % 5]
        if call % 2:
            engine.count_neighbours(rows, num_threads=num_threads)
        else:
            engine.find_neighbours(rows, 8, num_threads=num_threads)
    assert back_to(before), f"{threads()} threads two seconds after the last call, {before} before the first"


# Forks 300 times right after a query whose pool threads were only just told to
# stop, while another thread keeps querying; every child builds and queries with
# pools of its own and exits. Run in a fresh interpreter, so that no thread of an
# earlier test changes what the fork meets. Prints the children's exit codes,
# None for a child that hung and was killed.
FORK_LOOP = """
import os, signal, threading, time, warnings
import numpy as np
import kesra

warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads is the point here
rng = np.random.default_rng(11)
points = rng.random((5000, 3), dtype=np.float32)
queries = rng.random((3000, 3), dtype=np.float32)
methods = ["voxel", "kdtree", "hybrid", "graph"]
engine = kesra.KesraNNSEngine(points, 0.05)
stop = threading.Event()

def keep_querying():
    while not stop.is_set():
        engine.find_neighbours(queries, 8, num_threads=4)

def child(method):
    code = 3
    try:
        built = kesra.KesraNNSEngine(points, 0.05, method=method)
        rows, _ = built.find_neighbours(queries[:700], 4, num_threads=3)
        totals = built.count_neighbours(queries[:700])
        code = 0 if rows.shape == (700, 4) and totals.shape == (700,) else 1
    except BaseException:
        code = 2
    finally:
        os._exit(code)

def exit_code(pid, seconds):
    deadline = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.0005)

background = threading.Thread(target=keep_querying)
background.start()
outcomes = {}
try:
    for fork in range(300):
        engine.find_neighbours(queries[:1000], 8, num_threads=4)
        pid = os.fork()
        if pid == 0:
            child(methods[fork % 4])
        code = exit_code(pid, 20.0)
        outcomes[code] = outcomes.get(code, 0) + 1
finally:
    stop.set()
    background.join()
print(outcomes)
"""


def test_forks_right_after_calls_and_during_queries_leave_working_children():
    run = subprocess.run([sys.executable, "-c", FORK_LOOP], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "{0: 300}", f"exit codes (None: hung and killed): {run.stdout}"


@pytest.mark.parametrize("setting", ["1", "16384", "0", "junk", str(64 << 20)])
def test_the_stack_setting_is_a_minimum(monkeypatch, setting):
    monkeypatch.setenv("KESRA_MIN_STACK", setting)
    monkeypatch.setenv("KESRA_NUM_THREADS", "4")
    points = np.random.default_rng(2).random((300_000, 3), dtype=np.float32)
    engine = K(points, 0.01, method="kdtree")
    rows, _ = engine.find_neighbours(points[:20_000], 4)
    assert (rows[:, 0] >= 0).all()


def test_a_pool_that_cannot_be_built_is_the_internal_failure_before_anything_runs(monkeypatch, capfd):
    before = settled_threads()
    monkeypatch.setenv("KESRA_NUM_THREADS", "4")
    monkeypatch.setenv("KESRA_MIN_STACK", str(2**62))  # no thread can have such a stack
    engine_calls = {
        # The unknown method would be found by the job, which never runs.
        "construction": lambda: K(POINTS, 0.05, method="bogus"),
        "query": lambda: ENGINE.find_neighbours(QUERIES, 4, num_threads=3),
    }
    for name, call in engine_calls.items():
        try:
            call()
        except Exception as error:
            pytest.fail(f"{name}: {type(error).__name__}: {error}")
        except BaseException as failure:
            message = failure.args[0]
            assert message.startswith("building the worker pool failed: thread 1 of "), message
            assert "could not be started with a stack of 4611686018427387904 bytes: " in message
        else:
            pytest.fail(f"{name}: no failure")
    assert "hit an internal failure at src/binding/pool_job.hpp" in capfd.readouterr().err
    monkeypatch.delenv("KESRA_MIN_STACK")
    assert ENGINE.find_neighbours(QUERIES, 4, num_threads=3)[0].shape == (3000, 4)
    assert back_to(before)


def test_thread_local_storage_is_taken_with_each_thread():
    # Thread-local storage of a module loaded at run time is allocated by the C
    # library on each thread's first access, unless it is static, and the process
    # ends when that allocation fails: a worker could die on its first step.
    readelf = shutil.which("readelf") or pytest.skip("readelf is not installed")
    module = kesra._kesra.__file__
    segments = subprocess.run([readelf, "-lW", module], capture_output=True, text=True, check=True).stdout
    if re.search(r"^\s*TLS\s", segments, re.M):
        dynamic = subprocess.run([readelf, "-dW", module], capture_output=True, text=True, check=True).stdout
        assert re.search(r"\(FLAGS\).*\bSTATIC_TLS\b", dynamic), dynamic
