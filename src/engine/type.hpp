// The class object of KesraNNSEngine.
#pragma once

#include "binding/python.hpp"

namespace kesra {

// The class object, made on the first call in the process and shared afterwards
// (a borrowed reference); nullptr with a Python error set when it cannot be made.
PyObject* engine_type();

}  // namespace kesra
