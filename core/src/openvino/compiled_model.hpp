// A model compiled by OpenVINO for one device, and the inference requests the engine runs it
// through.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/model_runner.hpp"
#include "openvino/ov_api.hpp"

namespace velmora::openvino {

// The process's OpenVINO core with the devices it found.
class Runtime {
   public:
    static Result<std::shared_ptr<Runtime>> create();
    const std::vector<std::string>& devices() const { return devices_; }
    // A read-only property of `device` as text ("" when the device does not have it).
    std::string device_property(const std::string& device, const std::string& key) const;
    const ov_core* core() const { return core_.get(); }

   private:
    CorePtr core_;
    std::vector<std::string> devices_;
};

using Properties = std::vector<std::pair<std::string, std::string>>;

// A model compiled for one device. Its runners are inference requests, each of which keeps it
// alive: several of them run at once in OpenVINO's streams, over the one copy of the weights.
class CompiledModel {
   public:
    // Reads the ONNX file at `model_file` and compiles it for `device` with `properties`.
    static Result<std::shared_ptr<CompiledModel>> compile(std::shared_ptr<Runtime> runtime,
                                                          const std::filesystem::path& model_file,
                                                          const std::string& device, const Properties& properties);
    const std::vector<OutputInfo>& outputs() const { return outputs_; }
    // A property of the compiled model as text ("" when it has none).
    std::string property(const std::string& key) const;
    // A new inference request of `model`.
    static Result<std::unique_ptr<ModelRunner>> request(const std::shared_ptr<const CompiledModel>& model);

   private:
    friend class InferRequest;
    std::shared_ptr<Runtime> runtime_;  // the core outlives what it compiled
    CompiledModelPtr compiled_;
    std::string file_name_;
    std::vector<OutputInfo> outputs_;
};

}  // namespace velmora::openvino
