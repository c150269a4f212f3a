/*
 * Implements the two module functions. `indices_by_field` reads two int64 vectors, makes one
 * zeroed group per id sized from `counts`, fills the groups in one pass over `row_ids` with a
 * write cursor per id, then checks that every cursor reached its count before each group is handed
 * over as a 1-D array in a dict keyed by id. `available_methods` copies METHOD_NAMES into a list
 * of str. Both bodies run inside `binding::guarded`, and the two method definitions at the end are
 * the only names this file gives to other files.
 */
#include "functions.hpp"

#include <string>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/arrays.hpp"
#include "binding/failure.hpp"
#include "engine/engine.hpp"

namespace kesra {
namespace {

using binding::ArrayView;
using binding::Ref;

// Sets ValueError and returns nullptr, so a check inside the guarded body can report and return in
// one statement.
PyObject* value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
}

// Groups row numbers by id in one pass over `counts` (sizing) and one over
// `row_ids` (placing), and refuses counts that do not match the rows exactly.
PyObject* indices_by_field(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        ArrayView row_ids, counts;
        const binding::Parameter parameters[] = {
            binding::parameter<ArrayView::accept_int64_vector>("row_ids", row_ids),
            binding::parameter<ArrayView::accept_int64_vector>("counts", counts),
        };
        binding::Arguments arguments{"indices_by_field()", 2, parameters};
        if (!arguments.match(args, nargs, kwnames) || !arguments.convert()) return nullptr;

        // The number of ids is the length of `counts`, so the valid ids are 0 to ids − 1 and there
        // is one group per position.
        const std::size_t ids = counts.length(0);
        // One group and one cursor per id.
        constexpr std::size_t PER_ID_BYTES = sizeof(platform::Table<std::uint64_t>) + sizeof(std::size_t);
        auto per_id_failure = [&] {
            return "indices_by_field: room for " + std::to_string(ids) + " ids (" + bytes_text(ids, PER_ID_BYTES) +
                   ") cannot be allocated";
        };
        std::vector<platform::Table<std::uint64_t>> groups;
        // Reserving first means the push_back calls below never reallocate, and a failure here is
        // reported with the bytes needed for all ids.
        allocating([&] { groups.reserve(ids); }, per_id_failure);
        for (std::size_t id = 0; id < ids; ++id) {
            const std::int64_t count = counts.int64_at(id);
            if (count < 0)
                return value_error("count of unique id " + std::to_string(id) + " is negative: " +
                                   std::to_string(count));
            const auto size = static_cast<std::size_t>(count);
            auto group_failure = [&] {
                return "count of unique id " + std::to_string(id) + " is " + std::to_string(size) + ": a group of " +
                       bytes_text(size, sizeof(std::uint64_t)) + " cannot be allocated";
            };
            // A group that no array could describe is reported as the allocation failure it would be.
            if (size > PY_SSIZE_T_MAX / sizeof(std::uint64_t))
                throw SizeFailure(SizeFailure::Kind::Memory, group_failure());
            // Each group is a size × 1 table, so its rows() equals the id's count, which is the
            // limit the cursors are checked against.
            groups.push_back(
                allocating([&] { return platform::Table<std::uint64_t>::zeroed(size, 1); }, group_failure));
        }
        std::vector<std::size_t> cursors = allocating([&] { return std::vector<std::size_t>(ids, 0); }, per_id_failure);

        const std::size_t rows = row_ids.length(0);
        for (std::size_t row = 0; row < rows; ++row) {
            const std::int64_t id = row_ids.int64_at(row);
            // The negative test comes first, so the unsigned cast only meets ids of zero or more;
            // with three counts, id 3 is refused.
            if (id < 0 || static_cast<std::uint64_t>(id) >= ids)
                return value_error("unique id " + std::to_string(id) + " out of range");
            const auto slot = static_cast<std::size_t>(id);
            // A full group is refused before the write, so an id seen more often than its count
            // never writes past its group; with a count of 2, the third row with that id fails.
            if (cursors[slot] == groups[slot].rows())
                return value_error("unique id " + std::to_string(id) + " appears more times than its count");
            // Rows are visited in ascending order, so every group comes out ascending.
            groups[slot](cursors[slot]++, 0) = row;
        }
        // This catches ids seen fewer times than their count, whose tail would otherwise stay
        // filled with zero, which reads as row 0.
        for (std::size_t id = 0; id < ids; ++id) {
            if (cursors[id] != groups[id].rows())
                return value_error("unique id " + std::to_string(id) + " appears " + std::to_string(cursors[id]) +
                                   " times but its count is " + std::to_string(groups[id].rows()));
        }

        // Its keys and entries are made one by one: the interpreter's MemoryError
        // on the way names the dict.
        const auto dict_text = [&] { return "the dict of " + std::to_string(ids) + " groups"; };
        Ref result = Ref::steal(PyDict_New());
        if (!result) binding::fail_with_python_error(dict_text());
        for (std::size_t id = 0; id < ids; ++id) {
            Ref key = Ref::steal(PyLong_FromSize_t(id));
            if (!key) binding::fail_with_python_error(dict_text());
            // Each group is moved out exactly once, and the loop reads each one only at its own
            // id.
            Ref array = Ref::steal(binding::hand_over_1d(std::move(groups[id])));
            if (PyDict_SetItem(result.get(), key.get(), array.get()) < 0) binding::fail_with_python_error(dict_text());
        }
        // The caller receives the new reference to the dict.
        return result.release();
    });
}

PyObject* available_methods(PyObject*, PyObject*) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // The list starts with empty slots, and each one is filled below; PyList_SET_ITEM takes
        // over the reference to the new string.
        Ref names = Ref::steal(PyList_New(static_cast<Py_ssize_t>(METHOD_NAMES.size())));
        if (!names) return nullptr;
        for (std::size_t i = 0; i < METHOD_NAMES.size(); ++i) {
            PyObject* name = PyUnicode_FromStringAndSize(METHOD_NAMES[i].data(),
                                                         static_cast<Py_ssize_t>(METHOD_NAMES[i].size()));
            if (name == nullptr) return nullptr;
            PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name);
        }
        return names.release();
    });
}

// The first line ending in "--" followed by a blank line is the form the interpreter reads as the
// text signature.
constexpr const char INDICES_BY_FIELD_DOC[] =
    "indices_by_field(row_ids, counts)\n--\n\n"
    "An engine that computes the row indices for each unique value of a field (or fields) of a point cloud.\n\n"
    "Runs in O(n + u): one pass over `counts` sizes each id's output array, then one\n"
    "sequential pass over `row_ids` writes each row index into its id's array through\n"
    "a per-id write cursor.\n\n"
    "The contract is tested both ways: every id must be a valid index into `counts`, and\n"
    "`counts[id]` must equal exactly the number of rows carrying that id. Anything else\n"
    "raises ValueError rather than returning an array padded with phantom row-0 indices.\n\n"
    "Args:\n"
    "    row_ids: The group id of every row of the point cloud, one entry per row,\n"
    "        with values from 0 to len(counts) - 1\n"
    "    counts: How many rows carry each id\n\n"
    "Returns:\n"
    "    A dict mapping each id to the row indices carrying it, in ascending row order";

constexpr const char AVAILABLE_METHODS_DOC[] =
    "available_methods()\n--\n\nNames of the search methods compiled into this build";

}  // namespace

// The cast through a plain function pointer changes the fastcall signature to PyCFunction; the
// METH_FASTCALL | METH_KEYWORDS flags tell the interpreter how to call it.
PyMethodDef INDICES_BY_FIELD_DEF = {
    "indices_by_field", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(indices_by_field)),
    METH_FASTCALL | METH_KEYWORDS, INDICES_BY_FIELD_DOC};

// available_methods already has the PyCFunction signature, so no cast is needed.
PyMethodDef AVAILABLE_METHODS_DEF = {"available_methods", available_methods, METH_NOARGS, AVAILABLE_METHODS_DOC};

}  // namespace kesra
