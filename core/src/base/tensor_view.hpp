// Model outputs as the rest of the core sees them: read-only f32 views, described and reached
// without ONNX Runtime's types, so the decoders need nothing from ort/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/error.hpp"

namespace velmora {

// What a session declares about one output before anything runs.
struct OutputInfo {
    std::string name;
    bool is_tensor = false;
    std::vector<std::int64_t> dims;  // -1 for a dynamic axis
};

// A read-only view of one f32 output tensor; valid while the run's outputs live.
struct TensorView {
    const float* data = nullptr;
    std::vector<std::int64_t> shape;
    std::size_t element_count() const;
};

// The outputs of one run. An output is checked to be an f32 tensor only when it is asked for, so
// a model may carry outputs of other types that its decoder never reads.
class OutputSource {
   public:
    virtual ~OutputSource() = default;
    virtual std::size_t size() const = 0;
    virtual Result<TensorView> tensor(std::size_t index) const = 0;
};

// "[1, ?, 6]": dimensions in decimal, dynamic (negative) ones as "?".
std::string shape_text(const std::vector<std::int64_t>& dims);

}  // namespace velmora
