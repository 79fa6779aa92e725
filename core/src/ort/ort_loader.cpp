#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "ort/ort_api.hpp"

namespace velmora::ort {
namespace {

std::mutex g_load_mutex;
const OrtApi* g_api = nullptr;
OrtEnv* g_env = nullptr;  // process-wide, never released
AppendCpuProvider g_append_cpu = nullptr;

// The onnxruntime wheel from PyPI installs its shared library next to our package:
// site-packages/onnxruntime/capi/libonnxruntime.so.<version>.
std::string library_beside_package() {
    const std::filesystem::path packages = installed_packages_folder();
    if (packages.empty()) return {};
    std::error_code ec;
    const std::filesystem::path capi = packages / "onnxruntime" / "capi";
    std::vector<std::string> candidates;
    for (std::filesystem::directory_iterator it(capi, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind("libonnxruntime.so", 0) == 0) candidates.push_back(it->path().string());
    }
    if (candidates.empty()) return {};
    std::sort(candidates.begin(), candidates.end());
    return candidates.back();
}

std::string library_file() {
    const char* configured = std::getenv("ORT_DYLIB_PATH");
    if (configured != nullptr && configured[0] != '\0') return configured;
    std::string beside = library_beside_package();
    return beside.empty() ? std::string("libonnxruntime.so") : beside;
}

// Fork policy. ONNX Runtime's thread pools and locks do not survive fork(): the child has none of
// the parent's threads, so a run may wait for a worker that does not exist, and the library's
// exit-time destructors wait on condition variables those threads were parked on. A child of a
// process that loaded the library therefore never uses it (engines refuse with a message that
// names the way out) and leaves through _exit, skipping those destructors.
std::atomic<bool> g_forked_after_load{false};

void leave_without_teardown(int status, void*) {
    std::fflush(nullptr);
    std::_Exit(status);
}

void on_fork_child() {
    g_forked_after_load.store(true);
    // Registered now, in the child, so it runs before every exit handler registered earlier.
    on_exit(leave_without_teardown, nullptr);
}

}  // namespace

std::filesystem::path installed_packages_folder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&installed_packages_folder), &info) == 0 || info.dli_fname == nullptr) return {};
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::weakly_canonical(info.dli_fname, ec);
    if (ec) return {};
    return self.parent_path().parent_path();
}

bool forked_after_load() { return g_forked_after_load.load(); }

EngineError forked_child_error() {
    return EngineError::onnx_runtime(
        "ONNX Runtime was started before this process was forked and cannot run in the child; start worker "
        "processes with the 'spawn' or 'forkserver' method of multiprocessing (or create the engine only in the "
        "child)");
}

Status ensure_loaded() {
    std::lock_guard<std::mutex> guard(g_load_mutex);
    if (forked_after_load()) return fail(forked_child_error());
    if (g_api != nullptr && g_env != nullptr) return ok();

    if (g_api == nullptr) {
        std::string file = library_file();
        void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* reason = dlerror();
            return fail(EngineError::ort_load(std::string("Failed to load ONNX Runtime dylib: ") +
                                              (reason != nullptr ? reason : file)));
        }
        using GetApiBase = const OrtApiBase* (*)();
        auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(library, "OrtGetApiBase"));
        if (get_api_base == nullptr) {
            dlclose(library);
            return fail(EngineError::ort_load("`OrtGetApiBase` must be present in ONNX Runtime dylib"));
        }
        const OrtApiBase* base = get_api_base();
        const OrtApi* table = base != nullptr ? base->GetApi(kApiVersion) : nullptr;
        if (table == nullptr) {
            dlclose(library);
            return fail(EngineError::ort_load("Failed to initialize ORT API"));
        }
        // The library stays loaded for the life of the process.
        pthread_atfork(nullptr, nullptr, on_fork_child);
        g_append_cpu =
            reinterpret_cast<AppendCpuProvider>(dlsym(library, "OrtSessionOptionsAppendExecutionProvider_CPU"));
        g_api = table;
    }

    OrtEnv* created = nullptr;
    if (OrtStatus* status = g_api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "velmora_engine", &created)) {
        return check(status);
    }
    g_env = created;
    return ok();
}

const OrtApi& api() { return *g_api; }
OrtEnv* env() { return g_env; }
AppendCpuProvider append_cpu_provider_entry() { return g_append_cpu; }

Status check(OrtStatus* status) {
    if (status == nullptr) return ok();
    std::string message = g_api->GetErrorMessage(status);
    g_api->ReleaseStatus(status);
    return fail(EngineError::onnx_runtime(message));
}

}  // namespace velmora::ort
