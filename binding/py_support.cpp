/*
 * Carries arguments, errors and exceptions between Python and the C++ engine. A method first has
 * bind_arguments sort its arguments into slots, then copies them into C++ values with the
 * converters, which return false with a Python exception set when they fail. Engine errors go back
 * through raise. Two pieces of state are shared: a process-wide flag that an atexit callback sets
 * at interpreter exit, and a per-thread slot that holds one exception until guarded raises it.
 */
#include "py_support.hpp"

#include <atomic>
#include <cstring>
#include <utility>

#include "module_state.hpp"

namespace velmora::py {

ModuleState* state_of_module(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

ModuleState* state_of_type(PyTypeObject* type) { return static_cast<ModuleState*>(PyType_GetModuleState(type)); }

PyObject* raise(ModuleState* state, const EngineError& error) { return raise_message(state, error.message()); }

// If the text cannot be built, the exception from that failure stays set, so the nullptr result
// goes with an exception either way.
PyObject* raise_message(ModuleState* state, const std::string& message) {
    Ref text = Ref::steal(text_lossy(message));
    if (text) PyErr_SetObject(state->error_type, text.get());
    return nullptr;
}

// With names {"a", "b"}, a call f(1, b=2) arrives as nargs 1, args {1, 2} and kwnames ("b"). The
// first loop sets values[0] to args[0]; the keyword at k = 0 matches index 1 and takes args[1 +
// 0].
bool bind_arguments(const char* function, const char* const* names, int count, int required, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** values) {
    for (int i = 0; i < count; ++i) values[i] = nullptr;
    // Must precede the copy below, which would otherwise write past the end of `values`.
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional arguments (%zd given)", function, count, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        const char* key_text = PyUnicode_AsUTF8AndSize(key, nullptr);
        if (key_text == nullptr) return false;
        int index = -1;
        for (int i = 0; i < count; ++i)
            if (std::strcmp(names[i], key_text) == 0) index = i;
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function, key_text);
            return false;
        }
        // nullptr alone means "not given", so an explicit None counts as a value and a second one
        // for the same name is refused.
        if (values[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, key_text);
            return false;
        }
        values[index] = args[nargs + k];
    }
    for (int i = 0; i < required; ++i) {
        if (values[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", function, names[i], i + 1);
            return false;
        }
    }
    return true;
}

namespace {
bool type_error(const char* name, const char* expected, PyObject* got) {
    PyObject* type_name = PyType_GetName(Py_TYPE(got));
    PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %U", name, expected, type_name);
    Py_XDECREF(type_name);
    return false;
}
bool null_byte() {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
}
// Atomic because GilAcquire reads it before it holds the GIL, possibly while another thread sets
// it.
std::atomic<bool> g_finalizing{false};
PyObject* note_exit(PyObject*, PyObject*) {
    g_finalizing.store(true);
    Py_RETURN_NONE;
}
// The function object keeps a pointer to this definition, so it needs static storage.
PyMethodDef note_exit_def = {"_velmora_engine_interpreter_exit", note_exit, METH_NOARGS, nullptr};
}  // namespace

// The UTF-8 buffer belongs to the str object; copying it lets callers use `out` after releasing
// the GIL. A lone surrogate cannot be encoded and fails here.
bool to_utf8(PyObject* object, const char* name, std::string& out) {
    if (!PyUnicode_Check(object)) return type_error(name, "str", object);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) return false;
    if (std::memchr(text, 0, static_cast<std::size_t>(size)) != nullptr) return null_byte();
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

bool optional_orientation(PyObject* object, const char* name, ExifOrientation& out) {
    // nullptr is what bind_arguments leaves for an omitted argument; the caller's default in `out`
    // then stands.
    if (object == nullptr || object == Py_None) return true;
    std::string text;
    if (!to_utf8(object, name, text)) return false;
    if (text == "ignore") {
        out = ExifOrientation::Ignore;
    } else if (text == "apply") {
        out = ExifOrientation::Apply;
    } else {
        PyErr_Format(PyExc_ValueError, "%s must be 'ignore' or 'apply', not %R", name, object);
        return false;
    }
    return true;
}

bool to_fs_path(PyObject* object, const char* name, std::string& out) {
    if (!PyUnicode_Check(object)) return type_error(name, "str", object);
    Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(object));
    if (!bytes) return false;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
    if (std::memchr(data, 0, static_cast<std::size_t>(size)) != nullptr) return null_byte();
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool to_u32(PyObject* object, const char* name, std::uint32_t& out) {
    if (!PyLong_Check(object)) return type_error(name, "int", object);
    unsigned long long value = PyLong_AsUnsignedLongLong(object);
    // The all-ones value is both the error mark and a valid result, so PyErr_Occurred decides.
    // Negative numbers and those from 2^64 up fail here; 4294967296 converts and is caught by the
    // range check below.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "argument '%s' out of range: expected an integer in 0..4294967295", name);
        return false;
    }
    if (value > 0xFFFFFFFFull) {
        PyErr_Format(PyExc_OverflowError, "argument '%s' out of range: expected an integer in 0..4294967295", name);
        return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

// An undecodable byte 0xFF, for example, becomes U+DCFF.
PyObject* text_lossy(const std::string& bytes) {
    return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
}

bool interpreter_finalizing() { return g_finalizing.load(); }

namespace {
// The slot owns its three references; a non-null `type` marks it as occupied.
struct KeptException {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};
thread_local KeptException t_kept;
}  // namespace

void keep_exception() {
    if (t_kept.type != nullptr) {  // one is enough to stop the batch; a second is reported
        PyErr_WriteUnraisable(nullptr);
        return;
    }
    // Takes over the references and clears the current exception.
    PyErr_Fetch(&t_kept.type, &t_kept.value, &t_kept.traceback);
}

bool exception_kept() { return t_kept.type != nullptr; }

// Emptying the slot keeps a later call on this thread from raising the same exception again. On an
// empty slot this would clear the current exception, so callers test exception_kept first, as
// guarded does.
void restore_kept_exception() {
    PyErr_Restore(std::exchange(t_kept.type, nullptr), std::exchange(t_kept.value, nullptr),
                  std::exchange(t_kept.traceback, nullptr));
}

int watch_interpreter_exit() {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return -1;
    Ref callback = Ref::steal(PyCFunction_New(&note_exit_def, nullptr));
    if (!callback) return -1;
    // atexit holds its own reference to the callback, so the local one may go.
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
    return done ? 0 : -1;
}

}  // namespace velmora::py
