// The result tools: module functions and the PyEngine methods that repeat three of them.
#pragma once

#include <Python.h>

namespace velmora::py {

PyMethodDef* tool_functions();

PyObject* engine_hash_file(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* engine_day_night(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* engine_verify_model(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);

}  // namespace velmora::py
