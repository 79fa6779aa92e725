#pragma once

#include <Python.h>

#include "module_state.hpp"
#include "velmora/records.hpp"

namespace velmora::py {

// New Python objects holding copies of the records (or the records themselves, when moved in).
PyObject* wrap(ModuleState* state, const BBox& value);
PyObject* wrap(ModuleState* state, BBox&& value);
PyObject* wrap(ModuleState* state, const Detection& value);
PyObject* wrap(ModuleState* state, Detection&& value);
PyObject* wrap(ModuleState* state, const DetectResult& value);
PyObject* wrap(ModuleState* state, DetectResult&& value);
PyObject* wrap(ModuleState* state, const Classification& value);
PyObject* wrap(ModuleState* state, Classification&& value);
PyObject* wrap(ModuleState* state, const ClassifyResult& value);
PyObject* wrap(ModuleState* state, ClassifyResult&& value);
PyObject* wrap(ModuleState* state, const PipelineDetection& value);
PyObject* wrap(ModuleState* state, PipelineDetection&& value);
PyObject* wrap(ModuleState* state, const PipelineResult& value);
PyObject* wrap(ModuleState* state, PipelineResult&& value);
PyObject* wrap(ModuleState* state, const AudioClass& value);
PyObject* wrap(ModuleState* state, AudioClass&& value);
PyObject* wrap(ModuleState* state, const AudioSegment& value);
PyObject* wrap(ModuleState* state, AudioSegment&& value);
PyObject* wrap(ModuleState* state, const AudioResult& value);
PyObject* wrap(ModuleState* state, AudioResult&& value);
PyObject* wrap(ModuleState* state, const ModelInfo& value);
PyObject* wrap(ModuleState* state, ModelInfo&& value);

// The record inside a result object of class `index`, or nullptr when `object` is not one.
const void* unwrap(ModuleState* state, ResultClass index, PyObject* object);

}  // namespace velmora::py
