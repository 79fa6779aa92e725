// Execution providers that ONNX Runtime loads from a library of their own (plugin providers, C API
// 1.22+): registering the library, listing the devices it offers, and appending one device's
// provider to session options.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ort/ort_api.hpp"

namespace velmora::ort {

// One device a registered provider offers, with the provider's metadata about it (key, value).
struct PluginDevice {
    const OrtEpDevice* handle = nullptr;  // owned by the environment
    std::string provider;                 // the provider's name, e.g. "OpenVINOExecutionProvider"
    std::vector<std::pair<std::string, std::string>> metadata;

    // The metadata value of `key`, or "" when absent.
    std::string value(const std::string& key) const;
};

// Registers the provider library at `path` under `registration` in the process's environment,
// once per process (a second call with the same registration is a no-op).
Status register_provider_library(const std::string& registration, const std::string& path);

// The devices of every registered provider named `provider`.
Result<std::vector<PluginDevice>> provider_devices(const std::string& provider);

// The CPU's vendor as ONNX Runtime's device discovery names it ("Intel", "AMD", ...), or "" when it
// names none.
std::string cpu_vendor();

// Appends the provider of `device` to `options` with the given provider options.
Status append_provider(OrtSessionOptions* options, const PluginDevice& device,
                       const std::vector<std::pair<std::string, std::string>>& provider_options);

// The path of `file` inside the installed Python package `package` (a sibling of this module's
// package in site-packages), or "" when there is no such file.
std::string file_of_installed_package(const std::string& package, const std::string& file);

}  // namespace velmora::ort
