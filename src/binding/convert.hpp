// Converters from Python objects to the values the engine works with. Each
// returns false with the converter's own exception set when the object is
// refused; `convert_argument` adds the parameter note.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "binding/python.hpp"

namespace kesra::binding {

// Rounds a double to the nearest f32 (ties to even); magnitudes that round beyond
// the largest f32 become infinities, keeping the sign. Defined for every double.
float round_to_f32(double value);

// A float as it is; any other object through the interpreter's float conversion
// (__float__ or __index__); then rounded to f32.
bool to_f32(PyObject* object, float& out);
// None means absent; anything else as `to_f32`.
bool to_optional_f32(PyObject* object, std::optional<float>& out);

// An int (bool included) or an object with __index__ whose value fits the target.
// Negative or beyond 64 bits: the interpreter's OverflowError; fits 64 bits but
// not the target: OverflowError "out of range integral type conversion attempted".
bool to_u32(PyObject* object, std::uint32_t& out);
bool to_size(PyObject* object, std::size_t& out);

// A str (or subclass) as its UTF-8 text; lone surrogates raise UnicodeEncodeError.
bool to_text(PyObject* object, std::string& out);

// True or False, or NumPy's bool scalar through its truth slot; nothing else.
bool to_bool(PyObject* object, bool& out);

}  // namespace kesra::binding
