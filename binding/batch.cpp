/*
 * Turns the caller's paths into parallel vectors while the GIL is held, so that run_batch can
 * later open files without touching Python objects. The other two functions are the ways back into
 * Python during a batch: a signal check that takes the GIL itself, and a progress call that
 * expects it held.
 */
#include "batch.hpp"

namespace velmora::py {

bool convert_paths(PyObject* object, BatchPaths& out) {
    // A str is itself a sequence, so without the first test "a.jpg" would become five one-letter
    // paths.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(object)));
        PyErr_Format(PyExc_TypeError, "argument 'paths' must be a sequence of str, not %S", type_name.get());
        return false;
    }
    const Py_ssize_t count = PySequence_Size(object);
    if (count < 0) return false;
    out.files.reserve(static_cast<std::size_t>(count));
    out.originals.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(object, i));
        if (!item) return false;
        std::string file;
        if (!PyUnicode_Check(item.get())) {
            Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(item.get())));
            PyErr_Format(PyExc_TypeError, "argument 'paths': item %zd must be str, not %S", i, type_name.get());
            return false;
        }
        std::string refused;
        if (!to_fs_path(item.get(), "paths", file)) {
            // Only an encoding failure is kept as this item's refusal; other errors end the
            // conversion with their exception set.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
            PyErr_Clear();
            Ref shown = Ref::steal(PyUnicode_AsEncodedString(item.get(), "utf-8", "backslashreplace"));
            if (!shown) return false;
            file.assign(PyBytes_AsString(shown.get()), static_cast<std::size_t>(PyBytes_Size(shown.get())));
            refused = "path cannot be encoded for the file system";
        }
        // All three vectors grow together, because run_batch reads them with one index.
        out.files.push_back(std::move(file));
        out.originals.push_back(std::move(item));
        out.refused.push_back(std::move(refused));
    }
    return true;
}

Status check_signals() {
    GilAcquire gil;
    // A shutting-down interpreter stops the batch as an interrupt would.
    if (!gil.held() || exception_kept() || PyErr_CheckSignals() < 0) return fail(EngineError::interrupted());
    return ok();
}

bool call_progress(PyObject* callback, std::size_t index, std::size_t total, PyObject* filename) {
    Ref args =
        Ref::steal(Py_BuildValue("(nnO)", static_cast<Py_ssize_t>(index), static_cast<Py_ssize_t>(total), filename));
    if (!args) return false;
    Ref result = Ref::steal(PyObject_Call(callback, args.get(), nullptr));
    // The callback's return value is dropped, so returning False does not stop the batch; raising
    // does.
    return static_cast<bool>(result);
}

}  // namespace velmora::py
