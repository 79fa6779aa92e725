// What the engine shares with model handles (held weakly by them).
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "base/locks.hpp"
#include "base/model_runner.hpp"
#include "engine/openvino.hpp"
#include "ort/ort_api.hpp"
#include "velmora/engine.hpp"

namespace velmora {

struct EngineState {
    EngineConfig config;
    Device effective_device = Device::cpu();
    PoisonMutex session_builder_lock;
    ort::SessionOptionsPtr session_options_template;
    // Device 'openvino': the runtime and how models are compiled for it.
    std::unique_ptr<OpenVinoTarget> openvino;

    // A copy of the template, taken under the session-builder lock.
    Result<ort::SessionOptionsPtr> copy_session_options();

    // The `config.sessions` runners of the model in `model_file` on the engine's device: ONNX
    // Runtime sessions, each made from a copy of the template, or inference requests of the one
    // model OpenVINO compiled.
    Result<std::vector<std::unique_ptr<ModelRunner>>> open_model(const std::filesystem::path& model_file);
};

}  // namespace velmora
