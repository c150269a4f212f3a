// NumPy's C headers, configured for this module: built against the NumPy 2
// headers, usable with NumPy 1.15 and later. The C-API table is our own global
// (`kesra_numpy_table`, which NumPy's macros index as PyArray_API) and is loaded
// by `ensure_numpy_table`, never by NumPy's import_array machinery.
#pragma once

#include "binding/python.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_15_API_VERSION
#define NPY_TARGET_VERSION NPY_1_15_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL kesra_numpy_table
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

namespace kesra::binding {

// Loads NumPy's C-API table on first use and returns; every use of a NumPy macro
// in a thread must follow a call of this function in that thread. A load that
// fails is an internal failure (thrown) and leaves the table unloaded, so that a
// later call tries again.
void ensure_numpy_table();

}  // namespace kesra::binding
