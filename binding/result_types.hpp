#pragma once

#include <Python.h>

#include "module_state.hpp"
#include "velmora/records.hpp"

namespace velmora::py {

// New Python objects holding copies of the records.
PyObject* wrap(ModuleState* state, const BBox& value);
PyObject* wrap(ModuleState* state, const Detection& value);
PyObject* wrap(ModuleState* state, const DetectResult& value);
PyObject* wrap(ModuleState* state, const Classification& value);
PyObject* wrap(ModuleState* state, const ClassifyResult& value);
PyObject* wrap(ModuleState* state, const PipelineDetection& value);
PyObject* wrap(ModuleState* state, const PipelineResult& value);
PyObject* wrap(ModuleState* state, const AudioClass& value);
PyObject* wrap(ModuleState* state, const AudioSegment& value);
PyObject* wrap(ModuleState* state, const AudioResult& value);
PyObject* wrap(ModuleState* state, const ModelInfo& value);

// The record inside a result object of class `index`, or nullptr when `object` is not one.
const void* unwrap(ModuleState* state, ResultClass index, PyObject* object);

}  // namespace velmora::py
