/*
 * Creates and destroys the engine, of which a process may have one at a time, and opens the
 * runners for its models. Creation claims a process-wide flag, loads ONNX Runtime and prepares
 * either an OpenVINO target or a template of session options. Opening a model later draws on
 * whichever of the two was prepared. Destruction empties the model cache, gives the flag back and
 * drops the shared state, except in a forked child.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "engine/engine_state.hpp"
#include "engine/model_cache.hpp"
#include "engine/openvino.hpp"
#include "ort/session.hpp"
#include "ort/session_options.hpp"
#include "velmora/log.hpp"

namespace velmora {
namespace {

// Set while an engine exists: the ONNX Runtime environment is process-global.
std::atomic<bool> g_engine_exists{false};

}  // namespace

// The template is cloned under the lock because ort::Session::create consumes the options it gets,
// so each session needs its own. A poisoned lock ends the process instead of returning an error.
Result<ort::SessionOptionsPtr> EngineState::copy_session_options() {
    auto guard = session_builder_lock.lock();
    if (session_builder_lock.poisoned()) {
        std::fputs("session_builder lock poisoned\n", stderr);
        std::abort();
    }
    return ort::clone_session_options(session_options_template.get());
}

// Returns at least one runner on success in the ONNX Runtime case, since a session count of 0 is
// raised to 1. If one session fails to open, those already made are released with the vector.
Result<std::vector<std::unique_ptr<ModelRunner>>> EngineState::open_model(const std::filesystem::path& model_file) {
    const std::uint32_t count = std::max<std::uint32_t>(config.sessions, 1);
    if (openvino) return openvino->compile(model_file, count);
    std::vector<std::unique_ptr<ModelRunner>> sessions;
    while (sessions.size() < count) {
        VELMORA_ASSIGN_OR_RETURN(ort::SessionOptionsPtr options, copy_session_options());
        VELMORA_ASSIGN_OR_RETURN(std::unique_ptr<ort::Session> session,
                                 ort::Session::create(model_file, std::move(options)));
        sessions.push_back(std::move(session));
    }
    return sessions;
}

Result<std::unique_ptr<Engine>> Engine::create(EngineConfig config) {
    // Has to come before the flag is claimed: a child inherits the flag as set and would otherwise
    // be told that an engine already exists.
    if (ort::forked_after_load()) return fail(ort::forked_child_error());
    // The exchange tests and sets in one step, so of two threads creating an engine at once only
    // one gets past.
    if (g_engine_exists.exchange(true)) return fail(EngineError::engine_already_created());
    // The slot is given back on every way out but success, an exception (std::bad_alloc) included.
    struct SlotRelease {
        bool keep = false;
        ~SlotRelease() {
            if (!keep) g_engine_exists.store(false);
        }
    } slot;

    // The lambda gives the early returns of the macros a single place to arrive, where slot.keep
    // is set according to the outcome.
    auto created = [&]() -> Result<std::unique_ptr<Engine>> {
        // Only warns. The stored config keeps the CUDA device as requested, and the CPU shows up
        // in effective_device, set further down.
        if (config.device.kind == Device::Kind::Cuda) {
            const auto n = config.device.cuda_index;
            log::warn("velmora_engine::engine",
                      "velmora-engine-cpu flavor cannot use CUDA; coercing Device::Cuda(" + std::to_string(n) +
                          ") to Device::Cpu. Install / link the velmora-engine-gpu flavor for CUDA inference.",
                      {{"requested_cuda_device", std::uint64_t{n}}});
        }
        if (config.precision != InferencePrecision::F32 && config.device.kind != Device::Kind::OpenVino)
            return fail(EngineError::ort_load(std::string("precision '") + display(config.precision) +
                                              "' is offered on device 'openvino' only"));
        VELMORA_TRY(ort::ensure_loaded());
        auto state = std::make_shared<EngineState>();
        state->config = std::move(config);
        if (state->config.device.kind == Device::Kind::OpenVino) {
            VELMORA_ASSIGN_OR_RETURN(state->openvino, openvino_target(state->config));
            state->effective_device = state->config.device;
        } else {
            state->effective_device = Device::cpu();
            VELMORA_ASSIGN_OR_RETURN(state->session_options_template,
                                     ort::build_session_options(state->config.intra_op_threads));
        }
        return std::unique_ptr<Engine>(new Engine(std::move(state)));
    }();
    slot.keep = created.has_value();
    return created;
}

Engine::Engine(std::shared_ptr<EngineState> state)
    : state_(std::move(state)), models_(std::make_unique<ModelCache>()) {}

Engine::~Engine() {
    if (ort::forked_after_load()) {
        // An engine inherited through fork(): releasing its sessions would join thread pools whose
        // threads stayed in the parent. Its memory is left to the process's exit.
        new std::shared_ptr<EngineState>(std::move(state_));
        // Gives up ownership without deleting, so the cache's destructor and those of its sessions
        // do not run in the child.
        static_cast<void>(models_.release());
        return;
    }
    // Entries are marked as unloaded and dropped from the cache before the flag lets another
    // engine be created.
    models_->release_models();
    g_engine_exists.store(false);
    state_.reset();
}

Result<ModelHandle> Engine::get_model(const std::string& model_id) { return models_->get_model(state_, model_id); }

const std::filesystem::path& Engine::model_dir() const { return state_->config.model_dir; }
Device Engine::effective_device() const { return state_->effective_device; }
const EngineConfig& Engine::config() const { return state_->config; }

}  // namespace velmora
