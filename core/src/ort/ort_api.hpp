// ONNX Runtime through its C API, loaded at run time. One owning handle per object kind, the API
// table set once after loading, and one function that turns an OrtStatus into an EngineError.
#pragma once

#include <onnxruntime_c_api.h>

#include <filesystem>
#include <memory>

#include "velmora/error.hpp"

namespace velmora::ort {

// The C API version the engine is written against.
inline constexpr uint32_t kApiVersion = 24;

// The folder our Python package is installed in (site-packages), found from where this code
// lives; empty when it cannot be told. Libraries of other installed packages are found there.
std::filesystem::path installed_packages_folder();

// Loads the library, resolves the API table and creates the process-wide environment, once per
// process. A failed attempt leaves nothing behind, so a later call may succeed.
Status ensure_loaded();

// True in a child forked after the library was loaded (in this process or an ancestor): nothing of
// ONNX Runtime may run there. The error says so and tells the user what to do instead.
bool forked_after_load();
EngineError forked_child_error();

// The API table; only valid after ensure_loaded() succeeded.
const OrtApi& api();
OrtEnv* env();

// OrtSessionOptionsAppendExecutionProvider_CPU, a plain export of the library rather than a
// member of the API table; null when the library does not export it.
using AppendCpuProvider = OrtStatus* (*)(OrtSessionOptions*, int use_arena);
AppendCpuProvider append_cpu_provider_entry();

// Turns a non-null status into an EngineError of kind OnnxRuntime and releases it.
Status check(OrtStatus* status);

// For the few calls whose failure has a fallback: the status still goes through `check` (and is
// released there); the caller says so by name instead of dropping it.
inline bool succeeded(OrtStatus* status) { return check(status).has_value(); }

#define VELMORA_ORT_HANDLE_KINDS(X) \
    X(Env)                          \
    X(SessionOptions)               \
    X(Session)                      \
    X(Value)                        \
    X(MemoryInfo)                   \
    X(TypeInfo)                     \
    X(TensorTypeAndShapeInfo)       \
    X(RunOptions)                   \
    X(Status)

template <typename T>
struct Releaser;

#define VELMORA_ORT_RELEASER(kind)                              \
    template <>                                                 \
    struct Releaser<Ort##kind> {                                \
        void operator()(Ort##kind* handle) const noexcept {     \
            if (handle != nullptr) api().Release##kind(handle); \
        }                                                       \
    };                                                          \
    using kind##Ptr = std::unique_ptr<Ort##kind, Releaser<Ort##kind>>;
VELMORA_ORT_HANDLE_KINDS(VELMORA_ORT_RELEASER)
#undef VELMORA_ORT_RELEASER

}  // namespace velmora::ort
