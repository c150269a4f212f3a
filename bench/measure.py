"""Timing, memory and answer-checking helpers used inside a measuring child process."""

from __future__ import annotations

import gc
import re
import statistics
import time

import numpy as np

from tests.oracle import squared_distances, squared_radius


def timed(fn, repeats: int, warmup: int = 1) -> tuple[dict, object]:
    """Runs fn `warmup` times untimed, then `repeats` times timed.

    Returns the summary {median, min, max, q1, q3, runs} in seconds and the result
    of the last run. Each result is dropped before the next run starts, so that
    two results never live at once."""
    result = None
    for _ in range(warmup):
        result = None
        result = fn()
    runs = []
    for _ in range(repeats):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = fn()
        runs.append(time.perf_counter() - start)
    return summarise(runs), result


def median_time(fn, repeats: int, warmup: int = 1) -> float:
    """The median of `timed`'s runs, in seconds."""
    return timed(fn, repeats, warmup)[0]["median"]


def summarise(runs: list[float]) -> dict:
    ordered = sorted(runs)
    if len(ordered) >= 2:
        q1, _, q3 = statistics.quantiles(ordered, n=4, method="inclusive")
    else:
        q1 = q3 = ordered[0]
    return {"median": statistics.median(ordered), "min": ordered[0], "max": ordered[-1],
            "q1": q1, "q3": q3, "runs": ordered}


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        return int(re.search(rf"^{field}:\s+(\d+)", status.read(), re.M).group(1))


class PeakMemory:
    """Peak resident memory added while the block runs, in bytes.

    Resets the kernel's high-water mark (VmHWM) on entry, which Linux allows
    through /proc/self/clear_refs; where that is refused, the figure is the rise
    of the process-wide peak instead and `exact` is False."""

    def __enter__(self):
        gc.collect()
        try:
            with open("/proc/self/clear_refs", "w") as refs:
                refs.write("5")
            self.exact = True
        except OSError:
            self.exact = False
        self.start = _status_kib("VmRSS")
        self.start_peak = _status_kib("VmHWM")
        return self

    def __exit__(self, *exc):
        peak = _status_kib("VmHWM")
        base = self.start if self.exact else self.start_peak
        self.peak_bytes = max(0, peak - base) * 1024
        self.retained_bytes = max(0, _status_kib("VmRSS") - self.start) * 1024
        return False


class Oracle:
    """The exact float32 answer for a sample of query rows, made once per workload.

    Candidates come from scipy's float64 tree with a slightly larger radius when
    scipy is present (brute force otherwise); the final decision is always the
    float32 rule of tests.oracle: the rounded squared distance strictly below r*r in float32.
    Also keeps scipy's own k-nearest distances for the rows, rounded to float32."""

    def __init__(self, points: np.ndarray, queries: np.ndarray, rows: np.ndarray, radius: float, k: int):
        self.rows = rows
        self.r2 = squared_radius(radius)
        self.neighbours: list[np.ndarray] = []   # indices within r, nearest first
        self.dist2: list[np.ndarray] = []        # their float32 squared distances
        self.scipy_dist = None                   # (rows, k) float32, -1 padded
        try:
            from scipy.spatial import cKDTree
            tree = cKDTree(points.astype(np.float64))
            sample = queries[rows].astype(np.float64)
            candidates = tree.query_ball_point(sample, radius * (1 + 1e-4) + 1e-30, workers=-1)
            sdist, _ = tree.query(sample, k=k, distance_upper_bound=radius, workers=-1)
            self.scipy_dist = np.where(np.isfinite(sdist), sdist, -1.0).astype(np.float32)
        except ImportError:
            candidates = [np.arange(len(points))] * len(rows)
        for row, cand in zip(rows, candidates):
            cand = np.asarray(cand, dtype=np.int64)
            d2 = squared_distances(queries[row], points[cand])
            keep = d2 < self.r2
            cand, d2 = cand[keep], d2[keep]
            order = np.argsort(d2, kind="stable")
            self.neighbours.append(cand[order])
            self.dist2.append(d2[order])

    def check_exact(self, idx: np.ndarray, dist: np.ndarray, k: int) -> dict:
        """Compares an exact answer (-1 padded) with the oracle on the sample rows.

        Distances must equal sqrt of the oracle's float32 squared distances bit for
        bit; indices must be distinct, within r and at most the k-th oracle distance
        (ties may pick either point)."""
        bad_rows = []
        for i, row in enumerate(self.rows):
            want = self.dist2[i][:k]
            got_idx = idx[row]
            got_idx = got_idx[got_idx >= 0]
            got = dist[row][: len(got_idx)]
            ok = (len(got_idx) == len(want) and len(set(got_idx.tolist())) == len(got_idx)
                  and np.array_equal(got.astype(np.float32), np.sqrt(want)))
            if ok and len(want):
                lookup = dict(zip(self.neighbours[i].tolist(), self.dist2[i].tolist()))
                ok = all(lookup.get(j, np.inf) <= want[-1] for j in got_idx.tolist())
            if not ok:
                bad_rows.append(int(row))
        return {"rows": len(self.rows), "mismatched_rows": len(bad_rows), "examples": bad_rows[:5]}

    def recall(self, idx: np.ndarray, k: int) -> float:
        """Share of the exact k nearest within r that an answer found, counting a found
        point as right when it is within r and no farther than the exact k-th."""
        found = wanted = 0
        for i, row in enumerate(self.rows):
            want = self.dist2[i][:k]
            if not len(want):
                continue
            wanted += len(want)
            lookup = dict(zip(self.neighbours[i].tolist(), self.dist2[i].tolist()))
            found += sum(1 for j in idx[row].tolist() if j >= 0 and lookup.get(j, np.inf) <= want[-1])
        return found / wanted if wanted else 1.0

    def counts(self) -> np.ndarray:
        return np.array([len(n) for n in self.neighbours], dtype=np.float64)

    def compare_with_scipy(self, dist: np.ndarray) -> dict:
        """Distances of an exact answer against scipy's float64 answer rounded to float32."""
        if self.scipy_dist is None:
            return {"skipped": "scipy is not installed"}
        sdist = self.scipy_dist
        mine = dist[self.rows].astype(np.float32)
        # Rows can differ in length only for points whose float32 and float64
        # distances fall on different sides of the radius.
        same_count = (mine >= 0).sum(axis=1) == (sdist >= 0).sum(axis=1)
        both = (mine >= 0) & (sdist >= 0) & same_count[:, None]
        equal = mine[both] == sdist[both]
        ulps = np.abs(mine[both].view(np.int32).astype(np.int64) - sdist[both].view(np.int32).astype(np.int64))
        return {"rows": len(self.rows), "rows_with_same_count": int(same_count.sum()),
                "distances_compared": int(both.sum()), "distances_equal": int(equal.sum()),
                "max_ulp_difference": int(ulps.max()) if ulps.size else 0}
