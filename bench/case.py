"""One measuring child process: one subject on one workload.

    python -m bench.case SUBJECT WORKLOAD_JSON OUT_JSON

Runs every case that applies to the subject, in a fixed order, and rewrites
OUT_JSON after each one, so that a child that is killed or crashes still leaves
the cases it finished. Each case either holds its figures or {"error": text};
a subject that cannot run here leaves {"skipped": reason}.
"""

from __future__ import annotations

import json
import os
import pickle
import sys
import traceback

import numpy as np

from bench.measure import PeakMemory, timed
from bench.subjects import by_name
from bench.workloads import Workload

SMALL_CALLS = {1: 300, 100: 100, 10_000: 5}   # query rows per call -> calls per timed run


class Recorder:
    def __init__(self, path: str, header: dict):
        self.path = path
        self.data = dict(header, cases={})
        self.flush()

    def flush(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as out:
            json.dump(self.data, out, indent=1)
        os.replace(tmp, self.path)

    def case(self, name: str, value: dict):
        self.data["cases"][name] = value
        self.flush()

    def attempt(self, name: str, fn):
        """Runs fn() -> dict as case `name`; an exception becomes the case's error."""
        try:
            value = fn()
        except Exception as error:
            value = {"error": f"{type(error).__name__}: {error}",
                     "trace": traceback.format_exc(limit=4)}
        if value is not None:
            self.case(name, value)
        return value


def run(subject_name: str, workload: Workload, out_path: str) -> None:
    subject = by_name(subject_name)
    rec = Recorder(out_path, {"subject": subject.name, "label": subject.label, "kind": subject.kind,
                              "exact": subject.exact, "note": subject.note, "workload": workload.name})
    reason = subject.unavailable()
    if reason:
        rec.data["skipped"] = reason
        rec.flush()
        return

    points, queries = subject.prepare(*workload.load())
    r, k, reps = workload.radius, workload.k, workload.repeats
    state: dict = {}

    def build_case():
        with PeakMemory() as memory:
            state["index"] = subject.build(points, r)
        state["index"] = None
        summary, state["index"] = timed(lambda: subject.build(points, r), subject.build_repeats or reps, warmup=0)
        return dict(summary, peak_bytes=memory.peak_bytes, retained_bytes=memory.retained_bytes)

    if "error" in rec.attempt("build", build_case):
        return
    index = state["index"]

    def knn_case():
        with PeakMemory() as memory:
            state["answer"] = subject.knn(index, queries, k, r)
        state["answer"] = None
        summary, state["answer"] = timed(lambda: subject.knn(index, queries, k, r), reps, warmup=0)
        return dict(summary, peak_bytes=memory.peak_bytes, queries=len(queries))

    if "error" in rec.attempt("knn", knn_case):
        return
    idx, dist = (np.asarray(a) for a in state.pop("answer"))

    with open(workload.oracle_path, "rb") as f:
        oracle = pickle.load(f)
    rows = oracle.rows
    n_points = len(points)

    def check_case():
        padded_idx = np.where(idx >= n_points, -1, idx).astype(np.int64)
        result = {"recall": oracle.recall(padded_idx, k)}
        if subject.kind == "kesra" and subject.exact:
            result["oracle"] = oracle.check_exact(padded_idx, dist, k)
            result["scipy"] = oracle.compare_with_scipy(dist)
        return result

    rec.attempt("check", check_case)

    if subject.counts:
        def count_case():
            summary, totals = timed(lambda: subject.count(index, queries, r), reps)
            totals = np.asarray(totals)
            summary["count_rows_equal_to_oracle"] = int((totals[rows] == oracle.counts()).sum())
            summary["count_rows_checked"] = len(rows)
            return summary
        rec.attempt("count", count_case)

    if workload.single_thread and subject.threads:
        rec.attempt("knn_1thread", lambda: timed(
            lambda: subject.knn(index, queries, k, r, single_thread=True), max(2, reps - 2))[0])

    if subject.pickles:
        def pickle_case():
            dumps, blob = timed(lambda: subject.dumps(index), reps)
            loads, copy = timed(lambda: subject.loads(blob), reps)
            again = subject.knn(copy, queries[rows], k, r)
            same = all(np.array_equal(a, b) for a, b in zip(again, subject.knn(index, queries[rows], k, r)))
            return {"dumps": dumps, "loads": loads, "bytes": len(blob), "same_answers": bool(same),
                    "len_equal": len(copy) == len(index)}
        rec.attempt("pickle", pickle_case)

    if workload.small_calls and subject.small_calls:
        for q_rows, calls in SMALL_CALLS.items():
            batch = np.ascontiguousarray(queries[:q_rows])

            def loop(batch=batch, calls=calls):
                for _ in range(calls):
                    subject.knn(index, batch, k, r)
            summary = rec.attempt(f"small_q{q_rows}", lambda loop=loop: timed(loop, reps)[0])
            if "error" not in summary:
                summary["calls"] = calls
                rec.flush()


def main(argv: list[str]) -> int:
    subject_name, workload_json, out_path = argv
    workload = Workload(**json.loads(open(workload_json).read()))
    run(subject_name, workload, out_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
