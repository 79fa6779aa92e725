#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "engine/engine_state.hpp"
#include "engine/model_cache.hpp"
#include "velmora/log.hpp"

namespace velmora {
namespace {

// Set while an engine exists: the ONNX Runtime environment is process-global.
std::atomic<bool> g_engine_exists{false};

// Registers the CPU provider with its memory arena off. A failed registration is not an error:
// sessions then run on the default CPU provider, with the arena still turned off.
void append_cpu_provider(OrtSessionOptions* options) {
    if (auto append = ort::append_cpu_provider_entry()) {
        if (OrtStatus* status = append(options, 0)) ort::api().ReleaseStatus(status);
    }
    if (OrtStatus* status = ort::api().DisableCpuMemArena(options)) ort::api().ReleaseStatus(status);
}

Result<ort::SessionOptionsPtr> build_session_options(const EngineConfig& config) {
    const OrtApi& api = ort::api();
    OrtSessionOptions* raw = nullptr;
    VELMORA_TRY(ort::check(api.CreateSessionOptions(&raw)));
    ort::SessionOptionsPtr options(raw);
    VELMORA_TRY(ort::check(api.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL)));
    VELMORA_TRY(ort::check(api.SetIntraOpNumThreads(options.get(), static_cast<int>(config.intra_op_threads))));
    VELMORA_TRY(ort::check(api.SetInterOpNumThreads(options.get(), 1)));
    // Intra-op threads spin during a run (a model's many small operators start faster) but stop as
    // soon as the run returns: between runs the caller's thread decodes the next picture and a
    // second caller may be decoding too, and they need the cores more than an idle pool does.
    VELMORA_TRY(ort::check(api.AddSessionConfigEntry(options.get(), "session.force_spinning_stop", "1")));
    append_cpu_provider(options.get());
    return options;
}

}  // namespace

Result<ort::SessionOptionsPtr> EngineState::copy_session_options() {
    auto guard = session_builder_lock.lock();
    if (session_builder_lock.poisoned()) {
        std::fputs("session_builder lock poisoned\n", stderr);
        std::abort();
    }
    OrtSessionOptions* copy = nullptr;
    VELMORA_TRY(ort::check(ort::api().CloneSessionOptions(session_options_template.get(), &copy)));
    return ort::SessionOptionsPtr(copy);
}

Result<std::unique_ptr<Engine>> Engine::create(EngineConfig config) {
    if (g_engine_exists.exchange(true)) return fail(EngineError::engine_already_created());

    auto created = [&]() -> Result<std::unique_ptr<Engine>> {
        if (config.device.kind == Device::Kind::Cuda) {
            const auto n = config.device.cuda_index;
            log::warn("velmora_engine::engine",
                      "velmora-engine-cpu flavor cannot use CUDA; coercing Device::Cuda(" + std::to_string(n) +
                          ") to Device::Cpu. Install / link the velmora-engine-gpu flavor for CUDA inference.",
                      {{"requested_cuda_device", std::uint64_t{n}}});
        }
        VELMORA_TRY(ort::ensure_loaded());
        auto state = std::make_shared<EngineState>();
        state->config = std::move(config);
        state->effective_device = Device::cpu();
        VELMORA_ASSIGN_OR_RETURN(state->session_options_template, build_session_options(state->config));
        return std::unique_ptr<Engine>(new Engine(std::move(state)));
    }();
    if (!created) g_engine_exists.store(false);
    return created;
}

Engine::Engine(std::shared_ptr<EngineState> state)
    : state_(std::move(state)), models_(std::make_unique<ModelCache>()) {}

Engine::~Engine() {
    models_->release_models();
    g_engine_exists.store(false);
    state_.reset();
}

Result<ModelHandle> Engine::get_model(const std::string& model_id) { return models_->get_model(state_, model_id); }

const std::filesystem::path& Engine::model_dir() const { return state_->config.model_dir; }
Device Engine::effective_device() const { return state_->effective_device; }
const EngineConfig& Engine::config() const { return state_->config; }

}  // namespace velmora
