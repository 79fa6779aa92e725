#include "engine/openvino.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "results/json_document.hpp"
#include "velmora/log.hpp"

namespace velmora {
namespace {

constexpr const char* kProvider = "OpenVINOExecutionProvider";
constexpr const char* kRegistration = "velmora_openvino";
constexpr const char* kInstall =
    "install it with: pip install 'velmora_engine[openvino]' (or set VELMORA_OPENVINO_PLUGIN to the plugin "
    "library)";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool has_word(const std::string& words, const std::string& word) {
    std::istringstream in(words);
    for (std::string w; in >> w;)
        if (w == word) return true;
    return false;
}

}  // namespace

std::string unserved_device_note(const std::string& accelerator, const std::string& vendor) {
    if (accelerator != "CPU") return {};
    std::string lower = vendor;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("intel") != std::string::npos) return {};
    return "; ONNX Runtime's OpenVINO plugin serves Intel CPUs only, and this CPU's vendor is " +
           (vendor.empty() ? std::string("not reported") : vendor) + "; use device 'cpu'";
}

std::string openvino_plugin_library() {
    const std::string configured = environment("VELMORA_OPENVINO_PLUGIN");
    if (!configured.empty()) return configured;
    return ort::file_of_installed_package("onnxruntime_ep_openvino", "libonnxruntime_providers_openvino_plugin.so");
}

std::string openvino_cache_folder() {
    if (const char* configured = std::getenv("VELMORA_OPENVINO_CACHE")) {
        const std::string value = configured;
        return value == "off" ? std::string() : value;
    }
    std::filesystem::path base;
    if (const std::string xdg = environment("XDG_CACHE_HOME"); !xdg.empty())
        base = xdg;
    else if (const std::string home = environment("HOME"); !home.empty())
        base = std::filesystem::path(home) / ".cache";
    else
        return {};
    return (base / "velmora_engine" / "openvino").string();
}

Result<ort::PreferredProvider> openvino_provider(const EngineConfig& config) {
    const std::string library = openvino_plugin_library();
    std::error_code ec;
    if (library.empty() || !std::filesystem::is_regular_file(library, ec))
        return fail(EngineError::ort_load(
            "device '" + display(config.device) + "' needs ONNX Runtime's OpenVINO plugin, which is not " +
            (library.empty() ? std::string("installed") : "at " + library) + "; " + kInstall));
    if (auto registered = ort::register_provider_library(kRegistration, library); !registered)
        return fail(EngineError::ort_load("the OpenVINO plugin at " + library +
                                          " cannot be loaded into this ONNX Runtime (install matching versions of "
                                          "onnxruntime and onnxruntime-ep-openvino): " +
                                          registered.error().message()));
    VELMORA_ASSIGN_OR_RETURN(std::vector<ort::PluginDevice> devices, ort::provider_devices(kProvider));
    const ort::PluginDevice* chosen = nullptr;
    std::string offered;
    for (const ort::PluginDevice& device : devices) {
        const std::string name = device.value("ov_device");
        offered += (offered.empty() ? "" : ", ") + name;
        if (chosen == nullptr && name == config.device.accelerator) chosen = &device;
    }
    if (chosen == nullptr)
        return fail(EngineError::ort_load("OpenVINO finds no " + config.device.accelerator + " device here (" +
                                          (offered.empty() ? std::string("it finds none") : "it finds: " + offered) +
                                          ")" + unserved_device_note(config.device.accelerator, ort::cpu_vendor())));
    const std::string capabilities = chosen->value("OPTIMIZATION_CAPABILITIES");
    if (config.precision == InferencePrecision::Bf16 && !has_word(capabilities, "BF16"))
        return fail(EngineError::ort_load(
            "precision 'bf16' needs native bf16 arithmetic (on Intel CPUs: AVX512_BF16 or AMX), which OpenVINO's " +
            config.device.accelerator + " device here lacks (it offers: " + capabilities + "); use precision 'f32'"));

    // OpenVINO's own default on bf16 hardware is bf16: the precision is always set explicitly.
    json::Value settings = json::Value::object();
    settings.set("INFERENCE_PRECISION_HINT", json::Value::string(display(config.precision)));
    settings.set("PERFORMANCE_HINT", json::Value::string("LATENCY"));
    if (config.device.accelerator == "CPU")
        settings.set("INFERENCE_NUM_THREADS", json::Value::string(std::to_string(config.intra_op_threads)));
    const std::string cache = openvino_cache_folder();
    if (!cache.empty()) {
        std::filesystem::create_directories(cache, ec);
        if (ec)
            log::warn("velmora_engine::engine",
                      "OpenVINO's model cache " + cache + " cannot be created (" + ec.message() +
                          "); models are compiled afresh by every engine",
                      {{"cache", cache}});
        else
            settings.set("CACHE_DIR", json::Value::string(cache));
    }
    json::Value load_config = json::Value::object();
    load_config.set(config.device.accelerator, std::move(settings));
    ort::PreferredProvider provider{*chosen, {}};
    provider.options.emplace_back("load_config", load_config.write());
    return provider;
}

}  // namespace velmora
