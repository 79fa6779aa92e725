// What runs a model: an ONNX Runtime session or an inference request of an OpenVINO compiled
// model. The engine holds one or more per loaded model and calls each under its own session lock,
// one run at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/tensor_view.hpp"

namespace velmora {

class ModelRunner {
   public:
    virtual ~ModelRunner() = default;
    // What the model declares about its outputs before anything runs.
    virtual const std::vector<OutputInfo>& outputs() const = 0;
    // Runs once on one f32 input of `shape` whose data the caller owns for the duration of the
    // call. The outputs stay valid until the next run on this runner.
    virtual Result<std::unique_ptr<OutputSource>> run(float* input, const std::vector<std::int64_t>& shape) = 0;
};

}  // namespace velmora
