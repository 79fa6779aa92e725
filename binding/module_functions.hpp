#pragma once

#include <Python.h>

namespace velmora::py {

// The module-level functions, in registration order.
PyMethodDef* module_functions();

}  // namespace velmora::py
