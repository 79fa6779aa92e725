// The extension module: multi-phase initialisation, module state, registration order. What it
// offers to Python is written down once, in python/velmora_engine/_velmora_engine_core.pyi.

#include "module_functions.hpp"
#include "module_state.hpp"
#include "py_support.hpp"
#include "record_encoding.hpp"
#include "tool_functions.hpp"

namespace velmora::py {
namespace {

// The module serves the main interpreter only: its log bridge and single-engine flag are
// process-wide and cannot be shared with another interpreter. Refusing every sub-interpreter
// (rather than serving whichever imports first) keeps the main one served in any import order.
int refuse_subinterpreters() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return -1;
    if (id == 0) return 0;
    PyErr_SetString(PyExc_ImportError,
                    "_velmora_engine_core does not support sub-interpreters; import it from the main interpreter");
    return -1;
}

int module_exec(PyObject* module) {
    if (refuse_subinterpreters() < 0) return -1;
    ModuleState* state = state_of_module(module);

    if (watch_interpreter_exit() < 0) return -1;
    if (install_log_bridge() < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "Failed to initialize python logging");
        return -1;
    }

    state->error_type = PyErr_NewException("_velmora_engine_core.VelmoraEngineError", PyExc_Exception, nullptr);
    if (state->error_type == nullptr) return -1;
    if (PyModule_AddObjectRef(module, "VelmoraEngineError", state->error_type) < 0) return -1;
    if (add_engine_type(module, state) < 0) return -1;
    if (PyModule_AddFunctions(module, tool_functions()) < 0) return -1;
    if (PyModule_AddFunctions(module, module_functions()) < 0) return -1;
    if (PyModule_AddFunctions(module, record_functions()) < 0) return -1;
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
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_velmora_engine_core",
    .m_doc = "Compiled core of velmora_engine: batch inference for wildlife monitoring.",
    .m_size = sizeof(ModuleState),
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = module_traverse,
    .m_clear = module_clear,
    .m_free = module_free,
};

}  // namespace
}  // namespace velmora::py

PyMODINIT_FUNC PyInit__velmora_engine_core() { return PyModuleDef_Init(&velmora::py::module_def); }
