// What the engine shares with model handles (held weakly by them).
#pragma once

#include "base/locks.hpp"
#include "ort/ort_api.hpp"
#include "velmora/engine.hpp"

namespace velmora {

struct EngineState {
    EngineConfig config;
    Device effective_device = Device::cpu();
    PoisonMutex session_builder_lock;
    ort::SessionOptionsPtr session_options_template;

    // A copy of the template, taken under the session-builder lock.
    Result<ort::SessionOptionsPtr> copy_session_options();
};

}  // namespace velmora
