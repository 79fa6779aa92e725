// The engine's template of ONNX Runtime session options, and the copies sessions are made from.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ort/ort_api.hpp"
#include "ort/plugin_providers.hpp"

namespace velmora::ort {

// A plugin provider that sessions run on first, with its options; the CPU provider takes what it
// cannot run.
struct PreferredProvider {
    PluginDevice device;
    std::vector<std::pair<std::string, std::string>> options;
};

// Full graph optimisation, `intra_op_threads` threads per run, one inter-op thread, the CPU
// provider with its memory arena off, pool threads that stop spinning when a run returns; with
// `preferred`, that provider ahead of the CPU provider.
Result<SessionOptionsPtr> build_session_options(std::uint32_t intra_op_threads,
                                                const PreferredProvider* preferred = nullptr);

Result<SessionOptionsPtr> clone_session_options(const OrtSessionOptions* options);

}  // namespace velmora::ort
