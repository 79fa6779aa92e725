/*
 * Connects plugin execution providers to ONNX Runtime's process-wide environment. A provider
 * library is registered first, its devices are then found by provider name, and one chosen device
 * is appended to session options. The device handles point into the environment, so nothing here
 * releases them. All calls to ONNX Runtime go through `api()` and `env()`, so `ensure_loaded()`
 * must have succeeded before.
 */
#include "ort/plugin_providers.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

namespace velmora::ort {
namespace {

// Held across both the lookup and the registration, so two threads cannot register the same name
// twice.
std::mutex g_registered_mutex;
std::set<std::string> g_registered;  // registrations made in this process

}  // namespace

std::string PluginDevice::value(const std::string& key) const {
    // The first match wins if a key occurs twice. A key stored with an empty value looks the same
    // as an absent one.
    for (const auto& [k, v] : metadata)
        if (k == key) return v;
    return {};
}

Status register_provider_library(const std::string& registration, const std::string& path) {
    std::lock_guard<std::mutex> guard(g_registered_mutex);
    // Only the name is compared: a second call with another path returns ok without loading that
    // path.
    if (g_registered.count(registration) != 0) return ok();
    VELMORA_TRY(check(api().RegisterExecutionProviderLibrary(env(), registration.c_str(), path.c_str())));
    // Reached only after success, so a failed registration is not remembered and can be tried
    // again.
    g_registered.insert(registration);
    return ok();
}

Result<std::vector<PluginDevice>> provider_devices(const std::string& provider) {
    const OrtApi& a = api();
    const OrtEpDevice* const* devices = nullptr;
    std::size_t count = 0;
    VELMORA_TRY(check(a.GetEpDevices(env(), &devices, &count)));
    std::vector<PluginDevice> found;
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = a.EpDevice_EpName(devices[i]);
        // A provider with several devices yields one entry for each; no match gives an empty list,
        // not an error.
        if (name == nullptr || provider != name) continue;
        PluginDevice device{devices[i], name, {}};
        if (const OrtKeyValuePairs* pairs = a.EpDevice_EpMetadata(devices[i])) {
            const char* const* keys = nullptr;
            const char* const* values = nullptr;
            std::size_t n = 0;
            // Keys and values are parallel arrays of length `n`; null entries become empty
            // strings, since a std::string cannot be built from null.
            a.GetKeyValuePairs(pairs, &keys, &values, &n);
            for (std::size_t k = 0; k < n; ++k)
                device.metadata.emplace_back(keys[k] != nullptr ? keys[k] : "", values[k] != nullptr ? values[k] : "");
        }
        found.push_back(std::move(device));
    }
    return found;
}

std::string cpu_vendor() {
    const OrtApi& a = api();
    const OrtEpDevice* const* devices = nullptr;
    std::size_t count = 0;
    // A failure here only means the vendor is unknown, so no error is built, but the status still
    // has to be released.
    if (OrtStatus* status = a.GetEpDevices(env(), &devices, &count); status != nullptr) {
        a.ReleaseStatus(status);
        return {};
    }
    for (std::size_t i = 0; i < count; ++i) {
        const OrtHardwareDevice* device = a.EpDevice_Device(devices[i]);
        if (device == nullptr || a.HardwareDevice_Type(device) != OrtHardwareDeviceType_CPU) continue;
        if (const char* vendor = a.HardwareDevice_Vendor(device); vendor != nullptr && *vendor != '\0') return vendor;
    }
    return {};
}

Status append_provider(OrtSessionOptions* options, const PluginDevice& device,
                       const std::vector<std::pair<std::string, std::string>>& provider_options) {
    std::vector<const char*> keys, values;
    // Bound by reference on purpose: the arrays keep pointers into the caller's strings, and
    // copies would be gone after each turn of the loop.
    for (const auto& [key, value] : provider_options) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    const OrtEpDevice* devices[] = {device.handle};
    return check(api().SessionOptionsAppendExecutionProvider_V2(options, env(), devices, 1, keys.data(), values.data(),
                                                                keys.size()));
}

std::string file_of_installed_package(const std::string& package, const std::string& file) {
    const std::filesystem::path packages = installed_packages_folder();
    if (packages.empty()) return {};
    std::error_code ec;
    // `file` should be relative, as an absolute path would replace the folders before it. The
    // check takes an error code, so an unreadable folder gives "" instead of an exception.
    const std::filesystem::path candidate = packages / package / file;
    return std::filesystem::is_regular_file(candidate, ec) ? candidate.string() : std::string();
}

}  // namespace velmora::ort
