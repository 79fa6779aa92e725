// The extension module: multi-phase initialisation, module state, registration order.
#include <atomic>

#include "module_state.hpp"
#include "module_functions.hpp"
#include "py_support.hpp"

namespace velmora::py {
namespace {

// The module serves the first interpreter that imports it; its log bridge and single-engine flag
// are process-wide and cannot be shared with another interpreter.
std::atomic<std::int64_t> g_owner_interpreter{-1};

int refuse_subinterpreters() {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return -1;
    std::int64_t expected = -1;
    if (g_owner_interpreter.compare_exchange_strong(expected, id) || expected == id) return 0;
    PyErr_SetString(PyExc_ImportError,
                    "_velmora_engine_core does not support sub-interpreters; import it from the main interpreter");
    return -1;
}

int module_exec(PyObject* module) {
    if (refuse_subinterpreters() < 0) return -1;
    ModuleState* state = state_of_module(module);

    if (install_log_bridge() < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "Failed to initialize python logging");
        return -1;
    }

    state->error_type = PyErr_NewException("_velmora_engine_core.VelmoraEngineError", PyExc_Exception, nullptr);
    if (state->error_type == nullptr) return -1;
    if (PyModule_AddObjectRef(module, "VelmoraEngineError", state->error_type) < 0) return -1;

    if (add_engine_type(module, state) < 0) return -1;
    if (PyModule_AddFunctions(module, module_functions()) < 0) return -1;
    if (add_result_types(module, state) < 0) return -1;
    return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = state_of_module(module);
    if (state == nullptr) return 0;
    Py_VISIT(state->error_type);
    Py_VISIT(state->engine_type);
    for (PyObject* type : state->result_types) Py_VISIT(type);
    return 0;
}

int module_clear(PyObject* module) {
    ModuleState* state = state_of_module(module);
    if (state == nullptr) return 0;
    Py_CLEAR(state->error_type);
    Py_CLEAR(state->engine_type);
    for (PyObject*& type : state->result_types) Py_CLEAR(type);
    return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_velmora_engine_core",
    "Compiled core of velmora_engine: batch inference for wildlife monitoring.",
    sizeof(ModuleState),
    nullptr,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace
}  // namespace velmora::py

PyMODINIT_FUNC PyInit__velmora_engine_core() {
    return PyModuleDef_Init(&velmora::py::module_def);
}
