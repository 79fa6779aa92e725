// Small RAII helpers for the binding: owned references, GIL scopes, argument parsing for
// vectorcall-style methods, and the guard that keeps C++ exceptions out of CPython's frames.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "velmora/capture.hpp"
#include "velmora/error.hpp"
#include "velmora/log.hpp"

namespace velmora::py {

// Owns one strong reference. Construct with steal() for new references, borrow() otherwise.
class Ref {
   public:
    Ref() = default;
    static Ref steal(PyObject* object) { return Ref(object); }
    static Ref borrow(PyObject* object) {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

   private:
    explicit Ref(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// A function of any of CPython's calling conventions (METH_FASTCALL, METH_METHOD, ...) as the
// PyCFunction that a PyMethodDef holds, through a plain function pointer so that no cast warns.
template <typename Function>
PyCFunction as_py_function(Function* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// True once the interpreter has begun to shut down (its atexit callbacks run): from then on the
// binding takes the GIL from no engine thread, since one that asks for it may crash or be ended.
bool interpreter_finalizing();

// Releases the GIL for its lifetime. No Python object may be touched inside. Taking the GIL back
// may end a daemon thread while the interpreter shuts down; that unwind passes through.
class GilRelease {
   public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() noexcept(false) { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

   private:
    PyThreadState* state_;
};

// Takes the GIL (from a thread that does not hold it) for its lifetime, unless the interpreter is
// shutting down: a daemon thread must not enter it then (PyGILState_Ensure would crash on a
// torn-down interpreter), so `held()` is false and the caller touches nothing of Python. Every
// place that takes the GIL from engine code goes through here.
class GilAcquire {
   public:
    GilAcquire() : held_(!interpreter_finalizing()) {
        if (held_) state_ = PyGILState_Ensure();
    }
    ~GilAcquire() {
        if (held_) PyGILState_Release(state_);
    }
    bool held() const { return held_; }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

   private:
    bool held_;
    PyGILState_STATE state_{};
};

// Module state: the exception class and the type objects.
struct ModuleState;
ModuleState* state_of_module(PyObject* module);
ModuleState* state_of_type(PyTypeObject* type);

// Raises VelmoraEngineError with the error's text; returns nullptr for `return raise(...)`.
PyObject* raise(ModuleState* state, const EngineError& error);
// The same with a message of the binding's own (bytes that are not UTF-8 become surrogate escapes).
PyObject* raise_message(ModuleState* state, const std::string& message);

// An exception that Python code raised while the engine called it on its own account (a logging
// call, where a Ctrl-C often lands): kept for the thread instead of being dropped, so that the batch
// stops as at a Ctrl-C between files and its entry point raises it.
void keep_exception();          // GIL held, the exception set: moves it into this thread's slot
bool exception_kept();          // any thread, no GIL needed
void restore_kept_exception();  // GIL held: the kept exception becomes the current one

// Runs an entry point, turning a stray C++ exception into a Python exception, and raising an
// exception kept while it ran. Not noexcept, and the forced unwind of a thread that CPython ends (a
// daemon thread taking the GIL back while the interpreter shuts down) passes through: catching it
// would abort the process. Under libstdc++ the forced unwind has a type of its own and is rethrown;
// under libc++abi (the release wheels' runtime) it is a foreign exception that `catch (...)` would
// catch and could not rethrow, so that build has no `catch (...)`: an exception that is not a
// std::exception (none is thrown by the core) then ends the process instead of becoming a Python
// exception.
template <typename F>
PyObject* guarded(F&& body) {
    try {
        PyObject* result = body();
        log::flush_pending();  // events the call raised under engine locks
        if (exception_kept()) {
            Py_XDECREF(result);
            restore_kept_exception();
            return nullptr;
        }
        return result;
    }
#if defined(__GLIBCXX__)
    catch (const abi::__forced_unwind&) {
        throw;
    }
#endif
    catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
#if !defined(_LIBCPPABI_VERSION)
    catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected internal error");
    }
#endif
    return nullptr;
}

// Binds vectorcall arguments to parameter names. `values` receives borrowed references (or
// nullptr for an omitted optional). Raises TypeError with the usual CPython wording.
bool bind_arguments(const char* function, const char* const* names, int count, int required, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** values);

// Conversions that raise a TypeError/OverflowError naming the argument, and ValueError("embedded
// null byte") for text with a NUL, which would otherwise cut the name short.
bool to_utf8(PyObject* object, const char* name, std::string& out);
bool to_fs_path(PyObject* object, const char* name, std::string& out);
bool to_u32(PyObject* object, const char* name, std::uint32_t& out);
// None (left as it is), or 'ignore' or 'apply' (ValueError otherwise).
bool optional_orientation(PyObject* object, const char* name, ExifOrientation& out);

// Text from bytes that may not be UTF-8 (paths in the file-system encoding): undecodable bytes
// become surrogate escapes, so a path reads back as the caller wrote it (os.fsencode restores it).
PyObject* text_lossy(const std::string& bytes);

int watch_interpreter_exit();  // registers the atexit callback; 0 or -1 with an exception set

}  // namespace velmora::py
