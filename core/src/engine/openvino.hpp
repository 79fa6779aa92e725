// The OpenVINO device: OpenVINO's own runtime (its C library from the `openvino` wheel), found,
// loaded and asked for the device, with the settings models are compiled with.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/model_runner.hpp"
#include "openvino/compiled_model.hpp"
#include "velmora/engine.hpp"

namespace velmora {

// The C library of OpenVINO: $VELMORA_OPENVINO_LIBRARY, else the newest libopenvino_c.so* that the
// `openvino` package installed beside this package; "" when neither exists.
std::string openvino_library();

// Where compiled models are kept between runs: $VELMORA_OPENVINO_CACHE ("" or "off": no cache),
// else $XDG_CACHE_HOME/velmora_engine/openvino, else ~/.cache/velmora_engine/openvino.
std::string openvino_cache_folder();

// The device models are compiled for and the settings they are compiled with.
struct OpenVinoTarget {
    std::shared_ptr<openvino::Runtime> runtime;
    std::string device;  // "CPU", "GPU", "NPU"
    openvino::Properties properties;

    // The model compiled once, with `requests` inference requests to run it through.
    Result<std::vector<std::unique_ptr<ModelRunner>>> compile(const std::filesystem::path& model_file,
                                                              std::uint32_t requests) const;
};

// Loads OpenVINO and checks that it offers `config.device` with the precision asked for. Fails
// with a message that names what to install or change.
Result<std::unique_ptr<OpenVinoTarget>> openvino_target(const EngineConfig& config);

}  // namespace velmora
