#pragma once

#include <Python.h>

namespace velmora::py {

// The result classes, each named after the core record it wraps. Their slots in the module state,
// their registration, wrapping and lookup all follow from this one list.
#define VELMORA_RESULT_CLASSES(X) \
    X(BBox)                       \
    X(Detection)                  \
    X(DetectResult)               \
    X(Classification)             \
    X(ClassifyResult)             \
    X(PipelineDetection)          \
    X(PipelineResult)             \
    X(AudioClass)                 \
    X(AudioSegment)               \
    X(AudioResult)                \
    X(ModelInfo)

#define VELMORA_RESULT_CLASS_INDEX(T) k##T,
enum ResultClass { VELMORA_RESULT_CLASSES(VELMORA_RESULT_CLASS_INDEX) kResultClassCount };
#undef VELMORA_RESULT_CLASS_INDEX

struct ModuleState {
    PyObject* error_type = nullptr;
    PyObject* engine_type = nullptr;
    PyObject* result_types[kResultClassCount] = {};
};

// Registration of the pieces, each in its own file; each returns 0 or -1 with an exception set.
int add_engine_type(PyObject* module, ModuleState* state);
int add_result_types(PyObject* module, ModuleState* state);
int install_log_bridge();

}  // namespace velmora::py
