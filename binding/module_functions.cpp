/*
 * Supplies the table of module-level test helpers that module_exec adds once the log bridge is in
 * place. One helper is defined here and sends a warning through the core's log facade, the route
 * that ends in Python's logging; the other is only registered here.
 */
#include "module_functions.hpp"

#include "engine_methods.hpp"
#include "module_state.hpp"
#include "py_support.hpp"
#include "velmora/log.hpp"

namespace velmora::py {
namespace {

PyObject* emit_test_warn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"msg"};
        PyObject* values[1];
        if (!bind_arguments("_emit_test_warn", names, 1, 1, args, nargs, kwnames, values)) return nullptr;
        std::string message;
        if (!to_utf8(values[0], "msg", message)) return nullptr;
        // The bridge turns "::" into ".", so this target reaches the logger
        // "velmora_engine.python" at level 30.
        log::warn("velmora_engine::python", message);
        Py_RETURN_NONE;
    });
}

// Function objects keep pointers into this table, so it needs static storage; the null entry ends
// it.
PyMethodDef g_functions[] = {
    {"_emit_test_warn", as_py_function(emit_test_warn), METH_FASTCALL | METH_KEYWORDS,
     "_emit_test_warn(msg)\n--\n\n"
     "Emit one warning on the target \"velmora_engine::python\" whose message is `msg`.\n\n"
     "Lets a test check that the warning arrives in the Python logger \"velmora_engine.python\",\n"
     "a child of \"velmora_engine\"."},
    {"_invoke_test_progress_callback", as_py_function(invoke_test_progress_callback), METH_FASTCALL | METH_KEYWORDS,
     "_invoke_test_progress_callback(cb, n)\n--\n\n"
     "Invoke the progress-callback routine `n` times with synthetic (index, total, filename)\n"
     "arguments, exercising the same path as the real inference loops without needing ONNX Runtime.\n"
     "An exception raised by `cb` propagates as in a real batch."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* module_functions() { return g_functions; }

}  // namespace velmora::py
