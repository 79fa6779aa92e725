#include "ort/session_options.hpp"

#include <cstdlib>
#include <cstring>

#include "ort/run_allocator.hpp"

namespace velmora::ort {
namespace {

// Registers the CPU provider with its memory arena off. A failed registration is not an error:
// sessions then run on the default CPU provider, with the arena still turned off.
Status add_cpu_provider(OrtSessionOptions* options) {
    if (auto append = append_cpu_provider_entry()) static_cast<void>(succeeded(append(options, 0)));
    return check(api().DisableCpuMemArena(options));
}

// VELMORA_RUN_MEMORY=malloc leaves runs on ONNX Runtime's own allocator, to measure what the
// run-block pool saves.
bool runs_use_pool() {
    const char* setting = std::getenv("VELMORA_RUN_MEMORY");
    return setting == nullptr || std::strcmp(setting, "malloc") != 0;
}

}  // namespace

Result<SessionOptionsPtr> build_session_options(std::uint32_t intra_op_threads) {
    const OrtApi& a = api();
    OrtSessionOptions* raw = nullptr;
    VELMORA_TRY(check(a.CreateSessionOptions(&raw)));
    SessionOptionsPtr options(raw);
    VELMORA_TRY(check(a.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL)));
    VELMORA_TRY(check(a.SetIntraOpNumThreads(options.get(), static_cast<int>(intra_op_threads))));
    VELMORA_TRY(check(a.SetInterOpNumThreads(options.get(), 1)));
    // Intra-op threads spin during a run (a model's many small operators start faster) but stop as
    // soon as the run returns: between runs the caller's thread decodes the next picture and a
    // second caller may be decoding too, and they need the cores more than an idle pool does.
    VELMORA_TRY(check(a.AddSessionConfigEntry(options.get(), "session.force_spinning_stop", "1")));
    // Runs take their large blocks from the engine's run-block pool (see ort/run_allocator.hpp);
    // results do not depend on where the memory comes from.
    if (runs_use_pool() && register_run_allocator())
        VELMORA_TRY(check(a.AddSessionConfigEntry(options.get(), "session.use_env_allocators", "1")));
    VELMORA_TRY(add_cpu_provider(options.get()));
    return options;
}

Result<SessionOptionsPtr> clone_session_options(const OrtSessionOptions* options) {
    OrtSessionOptions* copy = nullptr;
    VELMORA_TRY(check(api().CloneSessionOptions(options, &copy)));
    return SessionOptionsPtr(copy);
}

}  // namespace velmora::ort
