// The shape every batch call shares: paths converted with the GIL held, the model looked up with
// it released, one engine call per file, skip-and-warn, progress callback with the GIL, results
// built at the end.
#pragma once

#include <Python.h>

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module_state.hpp"
#include "py_support.hpp"
#include "velmora/engine.hpp"
#include "velmora/log.hpp"

namespace velmora::py {

struct BatchPaths {
    std::vector<std::string> files;  // file-system encoding, for opening
    std::vector<Ref> originals;      // the str objects as the caller passed them
    // Why a path cannot be opened at all (a lone surrogate has no file-system bytes), or empty.
    // Such a path is that file's failure, not the batch's; `files` then holds it for display.
    std::vector<std::string> refused;
};

// Takes the GIL for a moment to run pending signal handlers (Ctrl-C). A raising handler leaves
// its exception set and fails with the Interrupted kind, which the batch turns back into it.
Status check_signals();

// Any sequence of str except a str itself.
bool convert_paths(PyObject* object, BatchPaths& out);

// Calls progress_callback(index, total, filename) with the GIL held; false with the exception set.
bool call_progress(PyObject* callback, std::size_t index, std::size_t total, PyObject* filename);

// Releases the GIL for its lifetime and lets the holder take it back for a moment. Taking the GIL
// back may end the thread (a daemon thread while the interpreter shuts down): the destructor lets
// that forced unwind through instead of terminating the process.
class GilReleased {
   public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    ~GilReleased() noexcept(false) {
        // Reached only by an unwind (every normal way out calls reacquire()). Not while the
        // interpreter shuts down: the thread is then being ended by CPython and this runs in that
        // unwind; taking the GIL would end it a second time, inside a destructor.
        if (state_ != nullptr && !interpreter_finalizing()) PyEval_RestoreThread(state_);
    }
    void reacquire() {
        // Cleared first: if CPython ends the thread inside, the destructor must not try again.
        PyEval_RestoreThread(std::exchange(state_, nullptr));
    }
    void release() { state_ = PyEval_SaveThread(); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

   private:
    PyThreadState* state_;
};

inline constexpr const char* kPythonTarget = "velmora_engine::python";

// Loads the models with `load() -> Result<Models>`, then runs `per_file(models, path) ->
// Result<Record>` over the paths; `wrap_record(record)` builds each Python object at the end.
// Returns a new list or nullptr with an exception set.
template <typename Record, typename Load, typename PerFile, typename Wrap>
PyObject* run_batch(ModuleState* state, const BatchPaths& paths, PyObject* callback, Load&& load, PerFile&& per_file,
                    Wrap&& wrap_record) {
    std::vector<Record> results;
    std::size_t failed = 0;
    const std::size_t total = paths.files.size();
    {
        // The GIL is taken back by reacquire() at every way out, never by the destructor: CPython
        // ends a daemon thread of a shutting-down interpreter there by unwinding it, which must not
        // start inside a destructor.
        GilReleased released;
        {
            auto handle = load();
            if (!handle) {
                released.reacquire();
                return raise(state, handle.error());
            }
            for (std::size_t i = 0; i < total; ++i) {
                std::optional<std::string> failure;
                if (!paths.refused[i].empty()) {
                    failure = paths.refused[i];
                } else {
                    try {
                        Result<Record> result = per_file(*handle, paths.files[i]);
                        if (result) {
                            results.push_back(std::move(*result));
                        } else if (result.error().kind() == ErrorKind::Interrupted) {
                            released.reacquire();  // the signal handler's exception is set
                            return nullptr;
                        } else {
                            failure = result.error().message();
                        }
                    } catch (const std::bad_alloc&) {
                        // One picture too large for the memory left is that picture's failure.
                        failure = "out of memory";
                    }
                }
                if (failure) {
                    log::warn(kPythonTarget, "skipping " + paths.files[i] + ": " + *failure);
                    ++failed;
                }
                log::flush_pending();  // the file's events raised under engine locks, in order with its warning
                // Back under the GIL between files: Ctrl-C is seen within one file, with or without a
                // progress callback (a built-in callable runs no bytecode that would look for signals).
                released.reacquire();
                if (exception_kept() || PyErr_CheckSignals() < 0) return nullptr;
                if (callback != Py_None && !call_progress(callback, i, total, paths.originals[i].get())) return nullptr;
                released.release();
            }
            if (failed > 0) log::warn(kPythonTarget, std::to_string(failed) + " file(s) skipped due to errors");
        }  // the models are let go without the GIL
        released.reacquire();
    }
    if (total > 0 && failed == total) {
        PyErr_SetString(state->error_type, "All files failed processing.");
        return nullptr;
    }
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Records move into their Python objects: a long batch is not held twice.
        PyObject* item = wrap_record(std::move(results[i]));
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace velmora::py
