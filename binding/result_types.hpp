#pragma once

#include <Python.h>

#include "module_state.hpp"
#include "velmora/records.hpp"

namespace velmora::py {

// New Python objects holding copies of the records (or the records themselves, when moved in).
#define VELMORA_DECLARE_WRAP(T)                         \
    PyObject* wrap(ModuleState* state, const T& value); \
    PyObject* wrap(ModuleState* state, T&& value);
VELMORA_RESULT_CLASSES(VELMORA_DECLARE_WRAP)
#undef VELMORA_DECLARE_WRAP

// The record inside a result object of class `index`, or nullptr when `object` is not one.
const void* unwrap(ModuleState* state, ResultClass index, PyObject* object);

}  // namespace velmora::py
