/*
 * Converts devices and precisions to and from text and chooses how many threads a session may use.
 * The names display gives for cpu, auto and CUDA devices are ones parse_device accepts. Parsing is
 * exact and case-sensitive, so parse_device relies on its caller for the lowercase copy and uses
 * the original spelling only in the message for an unknown device.
 */
#include <algorithm>
#include <charconv>

#include "platform/cpus.hpp"
#include "velmora/engine.hpp"

namespace velmora {

std::string display(const Device& device) {
    switch (device.kind) {
        case Device::Kind::Auto:
            return "auto";
        case Device::Kind::Cpu:
            return "cpu";
        case Device::Kind::Cuda:
            return "cuda:" + std::to_string(device.cuda_index);
        case Device::Kind::OpenVino:
            return "openvino:" + device.accelerator;
    }
    return "cpu";
}

const char* display(InferencePrecision precision) {
    switch (precision) {
        case InferencePrecision::F32:
            return "f32";
        case InferencePrecision::Bf16:
            return "bf16";
    }
    return "f32";
}

std::optional<InferencePrecision> parse_precision(const std::string& text) {
    if (text == "f32") return InferencePrecision::F32;
    if (text == "bf16") return InferencePrecision::Bf16;
    return std::nullopt;
}

namespace {

// An unsigned 32-bit decimal: digits only, one optional leading '+', nothing else.
bool parse_u32(std::string_view text, std::uint32_t& out) {
    // Only one sign is dropped: "+1" is read as 1, while "++1", "+" and an empty text are refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // A number too large for 32 bits, such as 4294967296, sets ec and is refused, not cut down.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<Device> parse_device(const std::string& original, const std::string& lowered) {
    if (lowered == "auto") return Device::auto_select();
    if (lowered == "cpu") return Device::cpu();
    if (lowered == "cuda" || lowered == "gpu" || lowered == "cuda:0") return Device::cuda(0);
    if (lowered == "openvino" || lowered == "openvino:cpu") return Device::openvino("CPU");
    if (lowered == "openvino:gpu") return Device::openvino("GPU");
    if (lowered == "openvino:npu") return Device::openvino("NPU");
    constexpr std::string_view prefix = "cuda:";
    // "cuda:0" was matched above, so this handles the other indexes. An index that is no number
    // gets its own message, apart from the one for unknown devices.
    if (lowered.rfind(prefix, 0) == 0) {
        std::uint32_t index = 0;
        if (!parse_u32(std::string_view(lowered).substr(prefix.size()), index))
            return fail(EngineError::reason("Invalid CUDA device index: " + lowered));
        return Device::cuda(index);
    }
    return fail(EngineError::reason("Unknown device '" + original +
                                    "'. Use: auto, cpu, cuda, cuda:N, openvino, openvino:GPU, openvino:NPU"));
}

std::uint32_t intra_op_threads_for(const Device& requested, std::uint32_t sessions) {
    if (requested.kind == Device::Kind::Cuda) return 1;
    // Shares the usable CPUs among the sessions, within 1 to 8 threads. With 16 CPUs, 3 sessions
    // get 5 threads each; 64 CPUs and 4 sessions give 16, cut to 8; 2 CPUs and 4 sessions give 0,
    // raised to 1. Zero sessions count as one, which avoids a division by zero.
    return std::clamp<std::uint32_t>(cpus::usable() / std::max<std::uint32_t>(sessions, 1), 1, 8);
}

}  // namespace velmora
