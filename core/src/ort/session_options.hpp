// The engine's template of ONNX Runtime session options, and the copies sessions are made from.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ort/ort_api.hpp"

namespace velmora::ort {

// Full graph optimisation, `intra_op_threads` threads per run, one inter-op thread, the CPU
// provider with its memory arena off, pool threads that stop spinning when a run returns.
Result<SessionOptionsPtr> build_session_options(std::uint32_t intra_op_threads);

Result<SessionOptionsPtr> clone_session_options(const OrtSessionOptions* options);

}  // namespace velmora::ort
