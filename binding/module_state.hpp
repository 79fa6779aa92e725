#pragma once

#include <Python.h>

namespace velmora::py {

enum ResultClass {
    kBBox,
    kDetection,
    kDetectResult,
    kClassification,
    kClassifyResult,
    kPipelineDetection,
    kPipelineResult,
    kAudioClass,
    kAudioSegment,
    kAudioResult,
    kModelInfo,
    kResultClassCount
};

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
