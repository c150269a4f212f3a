"""Callers that change what kesra reads while it reads it: the pool settings
changed through os.environ while calls start pools, and argument conversions
whose caller code replaces the table's memory. Each call must give the right
answer or a clean refusal, and the process must live on; these cases run in a
child interpreter (racing_callers_child.py), so that a crash fails the test
instead of ending the suite."""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from racing_callers_child import CALLS as HOOKED_CALLS

HERE = Path(__file__).parent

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
