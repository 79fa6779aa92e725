// The engine: lives between calls, owns the ONNX Runtime session-options template of its device and
// the model cache. At most one engine exists per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "velmora/error.hpp"
#include "velmora/model_handle.hpp"

namespace velmora {

struct Device {
    enum class Kind { Auto, Cpu, Cuda, OpenVino };
    Kind kind = Kind::Cpu;
    std::uint32_t cuda_index = 0;
    std::string accelerator;  // OpenVino: "CPU", "GPU" or "NPU"

    static Device auto_select() { return {Kind::Auto, 0, {}}; }
    static Device cpu() { return {Kind::Cpu, 0, {}}; }
    static Device cuda(std::uint32_t index) { return {Kind::Cuda, index, {}}; }
    static Device openvino(std::string accelerator) { return {Kind::OpenVino, 0, std::move(accelerator)}; }
    bool operator==(const Device&) const = default;
};

// "auto", "cpu", "cuda:{index}" or "openvino:{accelerator}".
std::string display(const Device& device);

// Parses a device name. `lowered` is `original` after full Unicode lower-casing (done by the
// caller, which has a Unicode-aware runtime at hand); errors quote the texts the user must see.
Result<Device> parse_device(const std::string& original, const std::string& lowered);

// The arithmetic a model runs in. F32 gives the CPU provider's results within float rounding;
// Bf16 (OpenVINO on hardware with native bf16) is faster and rounds intermediate values to bf16.
enum class InferencePrecision { F32, Bf16 };

// "f32" or "bf16".
const char* display(InferencePrecision precision);
std::optional<InferencePrecision> parse_precision(const std::string& text);

struct EngineConfig {
    std::filesystem::path model_dir;
    Device device;
    std::uint32_t inter_op_threads = 1;
    std::uint32_t intra_op_threads = 1;
    InferencePrecision precision = InferencePrecision::F32;
    // Runners of each loaded model: as many runs of one model at a time. Each holds its own copy
    // of the model on the CPU provider; OpenVINO serves them from one compiled model.
    std::uint32_t sessions = 1;
};

// 1 for CUDA; otherwise the CPUs this process may use (affinity mask and cgroup quota) shared
// among `sessions` runs at a time, at least 1 and at most 8 a run.
std::uint32_t intra_op_threads_for(const Device& requested, std::uint32_t sessions = 1);

// The most intra-op threads a caller may ask for.
inline constexpr std::uint32_t kMaxIntraOpThreads = 256;
// The most sessions a model may have.
inline constexpr std::uint32_t kMaxSessions = 64;

struct EngineState;
class ModelCache;

class Engine {
   public:
    static Result<std::unique_ptr<Engine>> create(EngineConfig config);
    ~Engine();  // releases the engine and frees the single-engine slot
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const std::filesystem::path& model_dir() const;
    Device effective_device() const;
    const EngineConfig& config() const;
    const std::shared_ptr<EngineState>& state() const { return state_; }

    // The loaded model under `model_id` (its directory name), loading it on first use.
    Result<ModelHandle> get_model(const std::string& model_id);

   private:
    explicit Engine(std::shared_ptr<EngineState> state);
    std::shared_ptr<EngineState> state_;
    std::unique_ptr<ModelCache> models_;
};

}  // namespace velmora
