// The module functions `indices_by_field` and `available_methods`, as method
// definitions that the execution step binds to the module object.
#pragma once

#include "binding/python.hpp"

namespace kesra {

extern PyMethodDef INDICES_BY_FIELD_DEF;
extern PyMethodDef AVAILABLE_METHODS_DEF;

}  // namespace kesra
