/*
 * Binds OpenVINO's C functions at run time through dlopen and dlsym. `load` fills a local table,
 * probes it for the code this library gives to float32, and only then publishes table, code and
 * version text in the globals. The accessors hand those globals out, and `check` and `take_text`
 * call the library through them, so a successful `load` has to come first. A failed `load` closes
 * the library and leaves the globals as they were, so a later call can try again, even with
 * another path.
 */
#include <dlfcn.h>

#include <mutex>

#include "openvino/ov_api.hpp"

namespace velmora::openvino {
namespace {

// Held for the whole of `load`, so two threads cannot both open the library. The accessors read
// the globals without it, which works because nothing writes them again once `g_loaded` is true.
std::mutex g_load_mutex;
Api g_api{};
bool g_loaded = false;
ov_element_type_e g_f32 = 0;
std::string g_version;

EngineError load_error(const std::string& text) { return EngineError::ort_load(text); }

// The slot is overwritten even when the symbol is missing: it then holds null, which is how
// callers can test for an optional entry point.
template <typename F>
bool resolve(void* library, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(library, name));
    return slot != nullptr;
}

// The byte size of a one-element tensor of element type `code`, or 0 when there is no such type.
std::size_t element_size(const Api& a, ov_element_type_e code) {
    // The probe tensor has shape {1}, so its byte size equals the size of one element.
    std::int64_t one = 1;
    ov_shape_t shape{};
    if (a.shape_create(1, &one, &shape) != 0) return 0;
    ov_tensor* tensor = nullptr;
    std::size_t bytes = 0;
    // A code the library rejects leaves `bytes` at 0. The shape is freed on both paths, since it
    // was created before the tensor was tried.
    if (a.tensor_create(code, shape, &tensor) == 0) {
        if (a.tensor_get_byte_size(tensor, &bytes) != 0) bytes = 0;
        a.tensor_free(tensor);
    }
    a.shape_free(&shape);
    return bytes;
}

// Releases up to 2025 number f32 as 5 (after "undefined" and "dynamic"), later ones as 4: the two
// are told apart by the size of the type each numbering puts before f32 (f16, 2 bytes) and of f32.
Result<ov_element_type_e> find_f32(const Api& a) {
    // Size alone would not identify f32, as other types also take 4 bytes, so the neighbour below
    // is checked too. Under the older numbering code 4 is f16 and reports 2 bytes, so this line
    // fails and the next one matches with 4 bytes for code 5 and 2 for code 4.
    if (element_size(a, 4) == 4 && element_size(a, 3) == 2) return ov_element_type_e{4};
    if (element_size(a, 5) == 4 && element_size(a, 4) == 2) return ov_element_type_e{5};
    return fail(load_error("this OpenVINO library numbers its element types in a way the engine does not know"));
}

}  // namespace

Result<const Api*> load(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_load_mutex);
    // The first success wins: a later call gets the same table whatever path it passes.
    if (g_loaded) return &g_api;
    // RTLD_LOCAL: OpenVINO's symbols stay out of the process's global namespace.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        return fail(
            load_error("OpenVINO's runtime cannot be loaded: " + std::string(reason != nullptr ? reason : path)));
    }
    // Filled locally so that a library lacking some entry points never reaches `g_api`.
    Api a{};
    // The chain stops at the first missing symbol and leaves the later slots null, so the table is
    // usable only when `found` is true.
    bool found =
        resolve(library, "ov_get_openvino_version", a.get_openvino_version) &&
        resolve(library, "ov_version_free", a.version_free) &&
        resolve(library, "ov_get_error_info", a.get_error_info) && resolve(library, "ov_free", a.free_text) &&
        resolve(library, "ov_core_create", a.core_create) && resolve(library, "ov_core_free", a.core_free) &&
        resolve(library, "ov_core_get_available_devices", a.core_get_available_devices) &&
        resolve(library, "ov_available_devices_free", a.available_devices_free) &&
        resolve(library, "ov_core_get_property", a.core_get_property) &&
        resolve(library, "ov_core_compile_model_from_file", a.core_compile_model_from_file) &&
        resolve(library, "ov_compiled_model_inputs_size", a.compiled_model_inputs_size) &&
        resolve(library, "ov_compiled_model_input_by_index", a.compiled_model_input_by_index) &&
        resolve(library, "ov_compiled_model_outputs_size", a.compiled_model_outputs_size) &&
        resolve(library, "ov_compiled_model_output_by_index", a.compiled_model_output_by_index) &&
        resolve(library, "ov_compiled_model_create_infer_request", a.compiled_model_create_infer_request) &&
        resolve(library, "ov_compiled_model_get_property", a.compiled_model_get_property) &&
        resolve(library, "ov_compiled_model_free", a.compiled_model_free) &&
        resolve(library, "ov_port_get_any_name", a.port_get_any_name) &&
        resolve(library, "ov_port_get_partial_shape", a.port_get_partial_shape) &&
        resolve(library, "ov_port_get_element_type", a.port_get_element_type) &&
        resolve(library, "ov_output_const_port_free", a.output_const_port_free) &&
        resolve(library, "ov_partial_shape_free", a.partial_shape_free) &&
        resolve(library, "ov_infer_request_set_input_tensor", a.infer_request_set_input_tensor) &&
        resolve(library, "ov_infer_request_infer", a.infer_request_infer) &&
        resolve(library, "ov_infer_request_get_output_tensor_by_index", a.infer_request_get_output_tensor_by_index) &&
        resolve(library, "ov_infer_request_free", a.infer_request_free) &&
        resolve(library, "ov_shape_create", a.shape_create) && resolve(library, "ov_shape_free", a.shape_free) &&
        resolve(library, "ov_tensor_create", a.tensor_create) &&
        resolve(library, "ov_tensor_create_from_host_ptr", a.tensor_create_from_host_ptr) &&
        resolve(library, "ov_tensor_get_shape", a.tensor_get_shape) &&
        resolve(library, "ov_tensor_get_element_type", a.tensor_get_element_type) &&
        resolve(library, "ov_tensor_get_byte_size", a.tensor_get_byte_size) &&
        resolve(library, "ov_tensor_data", a.tensor_data) && resolve(library, "ov_tensor_free", a.tensor_free);
    if (!found) {
        dlclose(library);
        return fail(load_error("the library at " + path + " is not OpenVINO's C runtime (an entry point is missing)"));
    }
    // Optional, so the result is ignored: when the symbol is absent the slot stays null and
    // `check` falls back to `get_error_info`.
    resolve(library, "ov_get_last_err_msg", a.get_last_err_msg);
    // Calls into the library through the local table, so it must run before any dlclose. It cannot
    // use `check`, which reads the still empty `g_api`.
    auto f32 = find_f32(a);
    if (!f32) {
        dlclose(library);
        return fail(f32.error());
    }
    ov_version_t version{};
    if (a.get_openvino_version(&version) == 0) {
        // Copied into a std::string because `version_free` releases the text. A failed version
        // query is no reason to refuse the library; `g_version` then stays empty.
        g_version = version.buildNumber != nullptr ? version.buildNumber : "";
        a.version_free(&version);
    }
    // The library stays loaded for the life of the process, as ONNX Runtime does.
    g_api = a;
    g_f32 = *f32;
    g_loaded = true;
    return &g_api;
}

// Until `load` succeeds these give a table of null pointers, 0 and an empty string.
const Api& api() { return g_api; }
ov_element_type_e f32_type() { return g_f32; }
std::string version() { return g_version; }

// `doing` completes the sentence "OpenVINO failed ...": with "to compile" and a detail of "bad
// model\n" the message reads "OpenVINO failed to compile: bad model".
Status check(ov_status_e status, const std::string& doing) {
    if (status == 0) return ok();
    std::string detail;
    if (g_api.get_last_err_msg != nullptr) {
        if (const char* last = g_api.get_last_err_msg(); last != nullptr) detail = last;
    }
    // The last error message is preferred over the general text for the status code. If both are
    // missing, the number itself is reported, for example "status -1".
    if (detail.empty()) {
        const char* info = g_api.get_error_info(status);
        detail = info != nullptr ? info : "status " + std::to_string(status);
    }
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    return fail(EngineError::onnx_runtime("OpenVINO failed " + doing + ": " + detail));
}

// Takes ownership of `text`: it is copied first and then released by the library's own `ov_free`,
// so the caller must not use the pointer afterwards. Null gives an empty string.
std::string take_text(char* text) {
    if (text == nullptr) return {};
    std::string copy = text;
    g_api.free_text(text);
    return copy;
}

}  // namespace velmora::openvino
