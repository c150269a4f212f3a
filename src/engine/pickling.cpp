// The engine's part in the pickling protocol. The state is one bytes object, the
// engine record (index/engine_record.hpp), so that unpickling restores the built
// index without building it again.
//
// All three members run attached to the interpreter and start no threads.
// `__setstate__` decodes the whole record and checks the decoded index against
// the invariants of a built one, and the engine's fields against the index,
// before it touches the engine: pickled state is outside input, a search must
// never run on an index that breaks them, and an engine whose radius, name or
// settings contradict its index would answer unlike any built engine.
#include "engine/pickling.hpp"

#include <string>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/arrays.hpp"
#include "binding/failure.hpp"
#include "engine/access.hpp"
#include "engine/engine.hpp"
#include "index/engine_record.hpp"

namespace kesra {
namespace {

namespace record = index::record;

// The engine record, counted, then written into a buffer of
// exactly that length.
std::vector<std::byte> serialize(const Engine& engine) {
    return record::write_record(
        [&](auto& sink) { record::serialize_engine(engine.backend.index, engine.max_dist, engine.settings, sink); });
}

// The engine record decoded whole, followed by the checks that the fields are
// those of an engine this system could have built; the failure is a ValueError.
Expected<record::EngineFields> deserialize_checked(std::span<const std::byte> bytes) {
    // Every list is read item by item from bytes that exist, so what can run out
    // is the memory of the index those bytes describe, or of its checks.
    return allocating(
        [&]() -> Expected<record::EngineFields> {
            record::Reader reader(bytes);
            auto decoded = record::deserialize_engine(reader);
            if (!decoded.ok()) return std::move(decoded).error();
            KESRA_TRY(record::validate(decoded.value()));
            return std::move(decoded).value();
        },
        [&] {
            return "memory for the index of an engine record of " + bytes_text(bytes.size(), 1) +
                   " cannot be allocated";
        });
}

// A bytes object, kept as the borrowed reference it was passed as.
bool accept_bytes(PyObject* object, PyObject*& out) {
    if (!PyBytes_Check(object)) return binding::set_not_instance_error(object, "bytes");
    out = object;
    return true;
}

}  // namespace

PyObject* engine_getstate(PyObject* self, PyObject*) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto access = SharedAccess::acquire(self);
        if (!access) return nullptr;
        const std::vector<std::byte> bytes = serialize(access->engine());
        PyObject* state = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<Py_ssize_t>(bytes.size()));
        // The interpreter's own MemoryError says nothing of the size.
        if (state == nullptr && PyErr_ExceptionMatches(PyExc_MemoryError))
            throw SizeFailure(SizeFailure::Kind::Memory,
                              "a bytes object of " + bytes_text(bytes.size(), 1) + " cannot be allocated");
        return state;
    });
}

PyObject* engine_getnewargs(PyObject* self, PyObject*) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto access = SharedAccess::acquire(self);
        if (!access) return nullptr;
        const Engine& engine = access->engine();
        const index::EngineSettings& settings = engine.settings;
        binding::Ref points = binding::Ref::steal(binding::empty_point_table());
        binding::Ref max_dist = binding::Ref::steal(PyFloat_FromDouble(engine.max_dist));
        binding::Ref method = binding::Ref::steal(
            PyUnicode_DecodeUTF8(settings.method.data(), static_cast<Py_ssize_t>(settings.method.size()), "strict"));
        binding::Ref cells_per_radius = binding::Ref::steal(PyLong_FromUnsignedLong(settings.cells_per_radius));
        binding::Ref subtree_threshold = binding::Ref::steal(PyLong_FromSize_t(settings.subtree_threshold));
        binding::Ref graph_degree = binding::Ref::steal(PyLong_FromSize_t(settings.graph_degree));
        if (!points || !max_dist || !method || !cells_per_radius || !subtree_threshold || !graph_degree)
            return nullptr;
        return PyTuple_Pack(6, points.get(), max_dist.get(), method.get(), cells_per_radius.get(),
                            subtree_threshold.get(), graph_degree.get());
    });
}

PyObject* engine_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* state = nullptr;
        const binding::Parameter parameters[] = {
            binding::parameter<accept_bytes>("state", state),
        };
        binding::Arguments arguments{"KesraNNSEngine.__setstate__()", 1, parameters};
        if (!arguments.match(args, nargs, kwnames)) return nullptr;
        auto access = ExclusiveAccess::acquire(self);
        if (!access) return nullptr;
        if (!arguments.convert()) return nullptr;

        // Read in place: a bytes object does not change while it is read.
        const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(state)),
                                               static_cast<std::size_t>(PyBytes_GET_SIZE(state)));
        auto loaded = deserialize_checked(bytes);
        if (!loaded.ok()) {
            binding::raise(loaded.error());
            return nullptr;
        }
        record::EngineFields& fields = loaded.value();
        // All six fields at once; the old index and method go with the replaced engine.
        access->engine() = Engine{Backend{std::move(fields.index)}, fields.max_dist, std::move(fields.settings)};
        Py_RETURN_NONE;
    });
}

}  // namespace kesra
