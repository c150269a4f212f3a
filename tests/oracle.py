"""The float32 distance rule of every index kind, in NumPy, for checking answers.

A point p lies within radius r of a query q exactly when
squared_distances(q, p) < squared_radius(r): d = q - p per axis, then
(dx*dx + dy*dy) + dz*dz with every subtraction, product and sum rounded to
float32 on its own, strictly below r*r rounded to float32. The Python suites
and the bench both check against these functions, so that there is one
oracle to trust. Import it from the repository root as `tests.oracle`.
"""

import numpy as np


def squared_distances(queries, points):
    """float32 squared distances between (..., 3) coordinate arrays, which broadcast
    against each other: queries[:, None, :] and points[None, :, :] give the
    (Q, N) table, one query and many points a vector. Inputs are rounded to
    float32 first."""
    d = np.asarray(queries, dtype=np.float32) - np.asarray(points, dtype=np.float32)
    dx, dy, dz = d[..., 0], d[..., 1], d[..., 2]
    return (dx * dx + dy * dy) + dz * dz


def squared_distance_table(queries, points):
    """The (Q, N) table of squared_distances from each of Q queries to each of N points."""
    q = np.asarray(queries, dtype=np.float32)
    p = np.asarray(points, dtype=np.float32)
    return squared_distances(q[:, None, :], p[None, :, :])


def squared_radius(radius):
    """r*r in float32: a squared distance strictly below it lies within r."""
    r = np.float32(radius)
    return r * r
