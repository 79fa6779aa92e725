// The OpenVINO device: ONNX Runtime's OpenVINO plugin provider, found, registered and configured
// for the engine's precision, threads and model cache.
#pragma once

#include "ort/session_options.hpp"
#include "velmora/engine.hpp"

namespace velmora {

// The plugin library: $VELMORA_OPENVINO_PLUGIN, else the one the onnxruntime_ep_openvino package
// installed beside this package; "" when neither exists.
std::string openvino_plugin_library();

// Where compiled models are kept between runs: $VELMORA_OPENVINO_CACHE ("" or "off": no cache),
// else $XDG_CACHE_HOME/velmora_engine/openvino, else ~/.cache/velmora_engine/openvino.
std::string openvino_cache_folder();

// What to add to "OpenVINO finds no ACCELERATOR device here" when the reason is the CPU's vendor
// (the plugin serves Intel CPUs only): a note naming `vendor` and what to use instead, or "".
std::string unserved_device_note(const std::string& accelerator, const std::string& vendor);

// The provider for `config.device` (kind OpenVino) with its options. Fails with a message that
// names what to install or change when the plugin is missing or unusable, the device is absent,
// or the precision is one the device has no native arithmetic for.
Result<ort::PreferredProvider> openvino_provider(const EngineConfig& config);

}  // namespace velmora
