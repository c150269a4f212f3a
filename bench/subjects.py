"""Everything that is timed: kesra's index kinds and the peer libraries, behind one small interface.

A subject builds an index over float32 points for a radius, answers k-nearest
queries within the radius and, where the library offers it, radius counts.
Every timed call ends with NumPy arrays in hand, so a peer pays for turning its
own result type into arrays. A subject that cannot run here says why through
`unavailable()`; the harness then reports it as skipped with that reason.
"""

from __future__ import annotations

import importlib
import pickle

import numpy as np


class Subject:
    name = ""
    label = ""
    exact = True          # answers the exact k nearest within the radius
    kind = "peer"         # "kesra" or "peer"
    counts = False        # offers count_neighbours
    threads = False       # offers a single-thread mode
    pickles = False       # offers pickling of a built index
    small_calls = True    # worth timing with 1, 100 and 10,000 query rows per call
    build_repeats = None  # timed builds when fewer than the workload's runs are enough
    note = ""

    def unavailable(self) -> str | None:
        return None

    def prepare(self, points: np.ndarray, queries: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Untimed conversion of the inputs before any timing."""
        return points, queries

    def build(self, points, radius):
        raise NotImplementedError

    def knn(self, index, queries, k, radius, single_thread=False):
        raise NotImplementedError

    def count(self, index, queries, radius):
        raise NotImplementedError


def _missing(module: str) -> str | None:
    try:
        importlib.import_module(module)
    except Exception as error:
        return f"cannot import {module}: {type(error).__name__}: {error}"
    return None


class Kesra(Subject):
    kind = "kesra"
    counts = threads = pickles = True

    def __init__(self, method: str):
        self.method = method
        self.name = f"kesra-{method}"
        self.label = f"kesra {method}"
        self.exact = method != "graph"

    def unavailable(self):
        reason = _missing("kesra")
        if reason:
            return reason
        import kesra
        if not hasattr(kesra, "KesraNNSEngine"):
            return "kesra has no KesraNNSEngine yet"
        if hasattr(kesra, "available_methods"):
            try:
                methods = list(kesra.available_methods())
            except Exception as error:
                return f"available_methods() failed: {error}"
            if self.method not in methods:
                return f"method {self.method!r} not in available_methods() = {methods}"
        return None

    def build(self, points, radius):
        import kesra
        return kesra.KesraNNSEngine(points, radius, method=self.method)

    def knn(self, index, queries, k, radius, single_thread=False):
        return index.find_neighbours(queries, k, num_threads=1 if single_thread else 0)

    def count(self, index, queries, radius):
        return index.count_neighbours(queries)

    @staticmethod
    def dumps(index):
        return pickle.dumps(index, protocol=pickle.HIGHEST_PROTOCOL)

    @staticmethod
    def loads(blob):
        return pickle.loads(blob)


class Scipy(Subject):
    """cKDTree works in float64. With `convert` the float32 arrays are handed over
    as they are and scipy's own conversion is timed; without it the arrays are
    converted to float64 once, untimed."""
    counts = threads = True

    def __init__(self, convert: bool):
        self.convert = convert
        self.name = "scipy" if convert else "scipy-f64"
        self.label = "scipy cKDTree" if convert else "scipy cKDTree (f64 input, conversion untimed)"

    def unavailable(self):
        return _missing("scipy.spatial")

    def prepare(self, points, queries):
        if self.convert:
            return points, queries
        return points.astype(np.float64), queries.astype(np.float64)

    def build(self, points, radius):
        from scipy.spatial import cKDTree
        return cKDTree(points)

    def knn(self, index, queries, k, radius, single_thread=False):
        dist, idx = index.query(queries, k=k, distance_upper_bound=radius,
                                workers=1 if single_thread else -1)
        return idx, dist

    def count(self, index, queries, radius):
        return index.query_ball_point(queries, radius, return_length=True, workers=-1)


class Pykdtree(Subject):
    name = "pykdtree"
    label = "pykdtree"
    note = "OpenMP, all threads"

    def unavailable(self):
        return _missing("pykdtree.kdtree")

    def build(self, points, radius):
        from pykdtree.kdtree import KDTree
        return KDTree(points)

    def knn(self, index, queries, k, radius, single_thread=False):
        dist, idx = index.query(queries, k=k, distance_upper_bound=radius)
        return idx, dist


class Open3d(Subject):
    name = "open3d"
    label = "Open3D hybrid_search"
    note = "returns squared distances; build includes hybrid_index"

    def unavailable(self):
        return _missing("open3d.core")

    def build(self, points, radius):
        import open3d.core as o3c
        index = o3c.nns.NearestNeighborSearch(o3c.Tensor.from_numpy(points))
        if not index.hybrid_index(radius):
            raise RuntimeError("hybrid_index failed")
        return index

    def knn(self, index, queries, k, radius, single_thread=False):
        import open3d.core as o3c
        idx, dist2, _counts = index.hybrid_search(o3c.Tensor.from_numpy(queries), radius, k)
        return idx.numpy(), dist2.numpy()


class SklearnUnbounded(Subject):
    name = "sklearn"
    label = "scikit-learn NearestNeighbors"
    note = "k nearest without a radius bound (the library has no bounded k query), n_jobs=-1"
    small_calls = False

    def unavailable(self):
        return _missing("sklearn.neighbors")

    def build(self, points, radius):
        from sklearn.neighbors import NearestNeighbors
        return NearestNeighbors(algorithm="kd_tree", n_jobs=-1).fit(points)

    def knn(self, index, queries, k, radius, single_thread=False):
        dist, idx = index.kneighbors(queries, n_neighbors=k)
        return idx, dist


class FaissHnsw(Subject):
    """IndexHNSWFlat at its default settings (M = 32, efConstruction = 40,
    efSearch = 16); the k answers are cut at the radius afterwards, inside the timing."""
    name = "faiss-hnsw"
    label = "faiss IndexHNSWFlat"
    exact = False
    note = "approximate; defaults M=32, efSearch=16; radius applied to its k answers"
    small_calls = False
    build_repeats = 2     # a build of a million points takes seconds; the first one is the warm-up

    def unavailable(self):
        return _missing("faiss")

    def build(self, points, radius):
        import faiss
        index = faiss.IndexHNSWFlat(points.shape[1], 32)
        index.add(points)
        return index

    def knn(self, index, queries, k, radius, single_thread=False):
        dist2, idx = index.search(queries, k)
        outside = ~(dist2 < np.float32(radius) * np.float32(radius))
        idx[outside] = -1
        dist2[outside] = -1.0
        return idx, dist2


KESRA_METHODS = ("voxel", "kdtree", "hybrid", "graph")


def all_subjects() -> list[Subject]:
    return [*(Kesra(m) for m in KESRA_METHODS), Scipy(convert=True), Scipy(convert=False),
            Pykdtree(), Open3d(), SklearnUnbounded(), FaissHnsw()]


def by_name(name: str) -> Subject:
    for subject in all_subjects():
        if subject.name == name:
            return subject
    raise KeyError(name)
