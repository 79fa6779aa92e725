// One ONNX Runtime session: creation from a model file, output description, and runs with one
// f32 input tensor. Outputs are read in place from ONNX Runtime's buffers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/model_runner.hpp"
#include "base/pooled_buffer.hpp"
#include "base/tensor_view.hpp"
#include "ort/ort_api.hpp"

namespace velmora::ort {

using velmora::OutputInfo;
using velmora::TensorView;

class RunOutputs final : public OutputSource {
   public:
    std::size_t size() const override { return values_.size(); }
    // Fails when the output is not a tensor of f32.
    Result<TensorView> tensor(std::size_t index) const override;

   private:
    friend class Session;
    std::vector<PooledBuffer> buffers_;  // storage of outputs preallocated by us; outlives values_
    std::vector<ValuePtr> values_;
};

class Session final : public ModelRunner {
   public:
    static Result<std::unique_ptr<Session>> create(const std::filesystem::path& model_file, SessionOptionsPtr options);
    const std::vector<OutputInfo>& outputs() const override { return outputs_; }
    Result<std::unique_ptr<OutputSource>> run(float* input, const std::vector<std::int64_t>& shape) override;

   private:
    SessionPtr session_;
    std::string input_name_;
    std::vector<OutputInfo> outputs_;
    std::vector<const char*> output_names_;
    // Element counts of the outputs when every one has a fixed shape of f32, else empty: such
    // outputs are written into recycled buffers instead of fresh allocations.
    std::vector<std::size_t> fixed_output_elements_;
};

}  // namespace velmora::ort
