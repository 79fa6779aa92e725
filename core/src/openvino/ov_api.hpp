// OpenVINO's own runtime through its C API (libopenvino_c), loaded at run time from the path the
// engine names. Only the handful of entry points the engine uses are declared here, with the C
// types they take, as the library's C API documents them; the library's headers are not needed to
// build. The numbering of element types has changed between OpenVINO releases, so the engine never
// writes an element-type constant: the code of f32 is learnt from the loaded library itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "velmora/error.hpp"

namespace velmora::openvino {

extern "C" {
struct ov_core;
struct ov_model;
struct ov_compiled_model;
struct ov_infer_request;
struct ov_tensor;
struct ov_output_const_port;

using ov_status_e = int;  // 0 is success, every other value a failure
using ov_element_type_e = unsigned int;

struct ov_shape_t {
    std::int64_t rank;
    std::int64_t* dims;
};
struct ov_dimension_t {
    std::int64_t min;
    std::int64_t max;  // -1 when unbounded
};
struct ov_partial_shape_t {
    ov_dimension_t rank;
    ov_dimension_t* dims;
};
struct ov_available_devices_t {
    char** devices;
    std::size_t size;
};
struct ov_version_t {
    const char* buildNumber;
    const char* description;
};
}

// The entry points, resolved once per process. Optional ones are null when the library lacks them.
struct Api {
    ov_status_e (*get_openvino_version)(ov_version_t*);
    void (*version_free)(ov_version_t*);
    const char* (*get_error_info)(ov_status_e);
    const char* (*get_last_err_msg)();  // optional (newer releases)
    void (*free_text)(const char*);

    ov_status_e (*core_create)(ov_core**);
    void (*core_free)(ov_core*);
    ov_status_e (*core_get_available_devices)(const ov_core*, ov_available_devices_t*);
    void (*available_devices_free)(ov_available_devices_t*);
    ov_status_e (*core_get_property)(const ov_core*, const char* device, const char* key, char** value);
    // Variadic: `count` texts after it, keys and values alternating.
    ov_status_e (*core_compile_model_from_file)(const ov_core*, const char* model_path, const char* device,
                                                std::size_t count, ov_compiled_model**, ...);

    ov_status_e (*compiled_model_inputs_size)(const ov_compiled_model*, std::size_t*);
    ov_status_e (*compiled_model_input_by_index)(const ov_compiled_model*, std::size_t, ov_output_const_port**);
    ov_status_e (*compiled_model_outputs_size)(const ov_compiled_model*, std::size_t*);
    ov_status_e (*compiled_model_output_by_index)(const ov_compiled_model*, std::size_t, ov_output_const_port**);
    ov_status_e (*compiled_model_create_infer_request)(const ov_compiled_model*, ov_infer_request**);
    ov_status_e (*compiled_model_get_property)(const ov_compiled_model*, const char* key, char** value);
    void (*compiled_model_free)(ov_compiled_model*);

    ov_status_e (*port_get_any_name)(const ov_output_const_port*, char**);
    ov_status_e (*port_get_partial_shape)(const ov_output_const_port*, ov_partial_shape_t*);
    ov_status_e (*port_get_element_type)(const ov_output_const_port*, ov_element_type_e*);
    void (*output_const_port_free)(ov_output_const_port*);
    ov_status_e (*partial_shape_free)(ov_partial_shape_t*);

    ov_status_e (*infer_request_set_input_tensor)(ov_infer_request*, const ov_tensor*);
    ov_status_e (*infer_request_infer)(ov_infer_request*);
    ov_status_e (*infer_request_get_output_tensor_by_index)(const ov_infer_request*, std::size_t, ov_tensor**);
    void (*infer_request_free)(ov_infer_request*);

    ov_status_e (*shape_create)(std::int64_t rank, const std::int64_t* dims, ov_shape_t*);
    ov_status_e (*shape_free)(ov_shape_t*);
    ov_status_e (*tensor_create)(ov_element_type_e, ov_shape_t, ov_tensor**);
    ov_status_e (*tensor_create_from_host_ptr)(ov_element_type_e, ov_shape_t, void*, ov_tensor**);
    ov_status_e (*tensor_get_shape)(const ov_tensor*, ov_shape_t*);
    ov_status_e (*tensor_get_element_type)(const ov_tensor*, ov_element_type_e*);
    ov_status_e (*tensor_get_byte_size)(const ov_tensor*, std::size_t*);
    ov_status_e (*tensor_data)(const ov_tensor*, void**);
    void (*tensor_free)(ov_tensor*);
};

// Loads the library at `path` and resolves its entry points, once per process (later calls return
// the first library loaded, whatever path they name). Fails with a message naming the library.
Result<const Api*> load(const std::string& path);

// The loaded table; only valid after load() succeeded.
const Api& api();

// The code this library gives the f32 element type (found by load()).
ov_element_type_e f32_type();

// The library's version text, e.g. "2026.5.1-23908-...".
std::string version();

// Turns a failed status into an EngineError of kind OnnxRuntime with OpenVINO's own message,
// prefixed by `doing` ("compiling model.onnx for CPU").
Status check(ov_status_e status, const std::string& doing);

// A text the library allocated, freed with the library's own function.
std::string take_text(char* text);

struct CoreFree {
    void operator()(ov_core* p) const noexcept {
        if (p != nullptr) api().core_free(p);
    }
};
struct CompiledModelFree {
    void operator()(ov_compiled_model* p) const noexcept {
        if (p != nullptr) api().compiled_model_free(p);
    }
};
struct InferRequestFree {
    void operator()(ov_infer_request* p) const noexcept {
        if (p != nullptr) api().infer_request_free(p);
    }
};
struct TensorFree {
    void operator()(ov_tensor* p) const noexcept {
        if (p != nullptr) api().tensor_free(p);
    }
};
struct PortFree {
    void operator()(ov_output_const_port* p) const noexcept {
        if (p != nullptr) api().output_const_port_free(p);
    }
};
using CorePtr = std::unique_ptr<ov_core, CoreFree>;
using CompiledModelPtr = std::unique_ptr<ov_compiled_model, CompiledModelFree>;
using InferRequestPtr = std::unique_ptr<ov_infer_request, InferRequestFree>;
using TensorPtr = std::unique_ptr<ov_tensor, TensorFree>;
using PortPtr = std::unique_ptr<ov_output_const_port, PortFree>;

}  // namespace velmora::openvino
