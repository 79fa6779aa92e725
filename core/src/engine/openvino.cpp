/*
 * Locates OpenVINO's C library, loads it and builds the target that later turns model files into
 * runners. The order in openvino_target matters: the library is loaded before a runtime is
 * created, the runtime names the devices, and the chosen device's capabilities decide whether the
 * precision is allowed. Only then are the compile properties filled in, which compile() reads
 * unchanged for each model. Setup failures come back as errors, except an unusable cache folder,
 * which is only logged.
 */
#include "engine/openvino.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "ort/ort_api.hpp"
#include "velmora/log.hpp"

namespace velmora {
namespace {

constexpr const char* kInstall =
    "install it with: pip install 'velmora_engine[openvino]' (or set VELMORA_OPENVINO_LIBRARY to its "
    "libopenvino_c library)";

// Unset and empty variables both come back as "", so callers only test for empty. Where the two
// differ in meaning, std::getenv has to be asked directly, as openvino_cache_folder does.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Compares whole words split at white space, so "BF16" is found in "FP32 BF16 INT8" but not in
// "XBF16".
bool has_word(const std::string& words, const std::string& word) {
    std::istringstream in(words);
    for (std::string w; in >> w;)
        if (w == word) return true;
    return false;
}

// "GPU" is offered as "GPU" or as "GPU.0", "GPU.1", ... when there are several.
bool offers(const std::string& device, const std::string& accelerator) {
    // The dot is part of the prefix: "GPU" accepts "GPU.1" but not "GPUX". Searching backwards
    // from position 0 tests the start of the string only.
    return device == accelerator || device.rfind(accelerator + ".", 0) == 0;
}

}  // namespace

std::string openvino_library() {
    const std::string configured = environment("VELMORA_OPENVINO_LIBRARY");
    // The configured path is returned without a look at the disk; openvino_target checks that it
    // is a file and names it in the error.
    if (!configured.empty()) return configured;
    const std::filesystem::path packages = ort::installed_packages_folder();
    if (packages.empty()) return {};
    std::error_code ec;
    std::vector<std::string> candidates;
    // With the error_code forms a missing folder ends the loop instead of throwing, and leaves no
    // candidates.
    for (std::filesystem::directory_iterator it(packages / "openvino" / "libs", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A prefix test, so that names with a version after ".so" count as well as the bare name.
        if (name.rfind("libopenvino_c.so", 0) == 0) candidates.push_back(it->path().string());
    }
    if (candidates.empty()) return {};
    // Directory order is unspecified, so the names are sorted to make the choice repeatable. The
    // bare name is a prefix of the versioned ones and sorts before them, so a versioned file wins.
    std::sort(candidates.begin(), candidates.end());
    return candidates.back();
}

std::string openvino_cache_folder() {
    // Read directly because set-but-empty means no cache here, while unset goes on to the XDG and
    // home folders.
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

Result<std::vector<std::unique_ptr<ModelRunner>>> OpenVinoTarget::compile(const std::filesystem::path& model_file,
                                                                          std::uint32_t requests) const {
    // The model is compiled once and each runner is a request made from that one compiled model.
    // If a request fails, the runners already made are destroyed with the vector and the caller
    // gets only the error.
    VELMORA_ASSIGN_OR_RETURN(std::shared_ptr<openvino::CompiledModel> compiled,
                             openvino::CompiledModel::compile(runtime, model_file, device, properties));
    std::vector<std::unique_ptr<ModelRunner>> runners;
    while (runners.size() < requests) {
        VELMORA_ASSIGN_OR_RETURN(std::unique_ptr<ModelRunner> runner, openvino::CompiledModel::request(compiled));
        runners.push_back(std::move(runner));
    }
    return runners;
}

Result<std::unique_ptr<OpenVinoTarget>> openvino_target(const EngineConfig& config) {
    const std::string library = openvino_library();
    std::error_code ec;
    // The value must be a path to a file: a bare library name that only the dynamic loader's
    // search would find is refused. An error while checking counts as no file, without an
    // exception.
    if (library.empty() || !std::filesystem::is_regular_file(library, ec))
        return fail(EngineError::ort_load(
            "device '" + display(config.device) + "' needs OpenVINO's runtime, which is " +
            (library.empty() ? std::string("not installed") : "not at " + library) + "; " + kInstall));
    VELMORA_TRY(openvino::load(library));
    auto target = std::make_unique<OpenVinoTarget>();
    VELMORA_ASSIGN_OR_RETURN(target->runtime, openvino::Runtime::create());
    const std::vector<std::string>& devices = target->runtime->devices();
    std::string chosen, offered;
    for (const std::string& device : devices) {
        // The loop goes on after a match so that `offered` lists every device for the error
        // message; `chosen` keeps the first match.
        offered += (offered.empty() ? "" : ", ") + device;
        if (chosen.empty() && offers(device, config.device.accelerator)) chosen = device;
    }
    if (chosen.empty())
        return fail(EngineError::ort_load("OpenVINO finds no " + config.device.accelerator + " device here (" +
                                          (offered.empty() ? std::string("it finds none") : "it finds: " + offered) +
                                          ")"));
    // The target keeps the plain accelerator name. With "GPU.0" and "GPU.1" offered, `chosen` is
    // "GPU.0" and serves only the capability query below, while models are compiled for "GPU".
    target->device = config.device.accelerator;
    const std::string capabilities = target->runtime->device_property(chosen, "OPTIMIZATION_CAPABILITIES");
    if (config.precision == InferencePrecision::Bf16 && !has_word(capabilities, "BF16"))
        return fail(EngineError::ort_load(
            "precision 'bf16' needs native bf16 arithmetic (AVX512_BF16 or AMX on the CPU), which OpenVINO's " +
            config.device.accelerator + " device here lacks (it offers: " + capabilities + "); use precision 'f32'"));

    // OpenVINO's own default on bf16 hardware is bf16: the precision is always set explicitly.
    openvino::Properties& p = target->properties;
    p.emplace_back("INFERENCE_PRECISION_HINT", display(config.precision));
    // One stream a session, each with the intra-op threads of one run: sessions share one copy of
    // the compiled model and its weights, and their runs go side by side.
    const std::uint32_t sessions = std::max<std::uint32_t>(config.sessions, 1);
    // On the CPU the thread count covers all streams together: 4 intra-op threads and 2 sessions
    // give INFERENCE_NUM_THREADS 8 and NUM_STREAMS 2. A configured session count of 0 is treated
    // as 1.
    p.emplace_back("PERFORMANCE_HINT", sessions == 1 ? "LATENCY" : "THROUGHPUT");
    if (config.device.accelerator == "CPU") {
        p.emplace_back("INFERENCE_NUM_THREADS", std::to_string(config.intra_op_threads * sessions));
        if (sessions > 1) p.emplace_back("NUM_STREAMS", std::to_string(sessions));
    } else if (sessions > 1) {
        p.emplace_back("PERFORMANCE_HINT_NUM_REQUESTS", std::to_string(sessions));
    }
    const std::string cache = openvino_cache_folder();
    if (!cache.empty()) {
        // The return value is no test of success, since it is false for a folder that already
        // exists; `ec` is. On failure CACHE_DIR is left out and the target is still usable.
        std::filesystem::create_directories(cache, ec);
        if (ec)
            log::warn("velmora_engine::engine",
                      "OpenVINO's model cache " + cache + " cannot be created (" + ec.message() +
                          "); models are compiled afresh by every engine",
                      {{"cache", cache}});
        else
            p.emplace_back("CACHE_DIR", cache);
    }
    return target;
}

}  // namespace velmora
