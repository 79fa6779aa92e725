// The records of the command-line tool's documents, encoded by the core's writers: from the
// engine's result objects inside a batch call, or from their plain-data form (a result sent back
// by a cluster worker, a document read back by `convert`).
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "velmora/export.hpp"

namespace velmora::py {

struct ModuleState;

// (format, precision, class_threshold) as the tool gives them: "megadet", "coco" or "csv";
// "review" or "full"; None or a number. Raises ValueError or TypeError on anything else.
bool encoding_arguments(PyObject* format, PyObject* precision, PyObject* class_threshold, RecordEncoding& out);

// (text, labels) as a new tuple: labels a tuple of (kind, id, label), each once.
PyObject* encoded_pair(const std::string& text, const std::vector<ExportLabel>& labels);

PyMethodDef* record_functions();

}  // namespace velmora::py
