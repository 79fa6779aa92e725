// Conversions of the batch calls' optional arguments, shared by the file and frame calls: each
// leaves `out` untouched for None (or an absent argument) and raises naming the argument.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::py {

// Any object that converts to float, narrowed to f32.
bool optional_f32(PyObject* object, const char* name, std::optional<float>& out);
// Any object with an integer index in 0..4294967295.
bool optional_u32(PyObject* object, const char* name, std::optional<std::uint32_t>& out);
// A float whose single-precision value is finite and positive; ValueError otherwise.
bool optional_positive_f32(PyObject* object, const char* name, std::optional<float>& out);
// A list or tuple of str.
bool optional_names(PyObject* object, const char* name, std::optional<std::vector<std::string>>& out);

}  // namespace velmora::py
