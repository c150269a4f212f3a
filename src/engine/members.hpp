// The members of KesraNNSEngine other than pickling: construction and
// deallocation, the two queries, the `method` property, `grid_stats` and
// `len()`. Each is an entry point from the interpreter and runs its body inside
// `binding::guarded`.
#pragma once

#include "binding/python.hpp"

namespace kesra {

// __new__(type, search_points, max_dist, method="voxel", cells_per_radius=1,
// subtree_threshold=64, graph_degree=16): builds the engine.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
void engine_dealloc(PyObject* self);

// find_neighbours($self, query_points, num_neighbours, num_threads=0, epsilon=0.0, progress=False)
PyObject* engine_find_neighbours(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// count_neighbours($self, query_points, num_threads=0, distance_weight_factor=None, progress=False)
PyObject* engine_count_neighbours(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The read-only `method` property.
PyObject* engine_get_method(PyObject* self, void* unused);
// grid_stats($self): a dict for the grid-based kinds, None for "kdtree".
PyObject* engine_grid_stats(PyObject* self, PyObject* unused);
// len(): the number of search points.
Py_ssize_t engine_length(PyObject* self);

}  // namespace kesra
