// Entry points defined outside py_engine.cpp and module_functions.cpp.
#pragma once

#include <Python.h>

namespace velmora::py {

PyObject* engine_detect(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* engine_classify(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* engine_detect_audio(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* engine_process_file(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* engine_process_files(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
// PyEngine.process_frames (binding/frame_calls.cpp).
PyObject* engine_process_frames(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* engine_pipeline(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
// PyEngine._model_input(model, path): the input tensor of the model's run on the picture.
PyObject* engine_model_input(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
// PyEngine.batch_tasks(), a static method: the names of the batch tasks, in order.
PyObject* engine_batch_tasks(PyObject* unused, PyObject* no_arguments);
PyObject* invoke_test_progress_callback(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace velmora::py
