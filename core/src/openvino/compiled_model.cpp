/*
 * Finds OpenVINO's devices, compiles an ONNX file for one of them and runs it, turning failed C
 * statuses into errors. Everything goes through the api() table, so load() must have succeeded
 * first. CompiledModel::compile keeps the runtime and records the outputs; request() then makes an
 * InferRequest that holds the model, and its run() returns an Outputs object whose views point
 * into OpenVINO's own tensors. Raw handles move into owning pointers as soon as they are obtained,
 * so that an early return releases them.
 */
#include "openvino/compiled_model.hpp"

#include <cstdlib>
#include <utility>

namespace velmora::openvino {
namespace {

// Owns the output tensors of one run. The views it hands out do not copy the data, so they must
// not be used after this object is gone. The tensors come from the inference request, whose next
// run may write into the same memory.
class Outputs final : public OutputSource {
   public:
    std::size_t size() const override { return tensors_.size(); }

    Result<TensorView> tensor(std::size_t index) const override {
        const Api& a = api();
        // An index past the last output throws from at() rather than returning an error.
        const ov_tensor* tensor = tensors_.at(index).get();
        ov_element_type_e type = 0;
        VELMORA_TRY(check(a.tensor_get_element_type(tensor, &type), "reading output " + std::to_string(index)));
        // The type must be settled before the data pointer is cast to float below; other element
        // types would be misread.
        if (type != f32_type())
            return fail(EngineError::onnx_runtime("output " + std::to_string(index) + " is not a tensor of float32"));
        ov_shape_t shape{};
        VELMORA_TRY(check(a.tensor_get_shape(tensor, &shape), "reading output " + std::to_string(index)));
        TensorView view;
        // The dimensions are copied because the library owns the array, which the next line frees.
        view.shape.assign(shape.dims, shape.dims + shape.rank);
        a.shape_free(&shape);
        void* data = nullptr;
        VELMORA_TRY(check(a.tensor_data(tensor, &data), "reading output " + std::to_string(index)));
        view.data = static_cast<const float*>(data);
        return view;
    }

    // Filled by InferRequest::run in output order, so a position here matches the one in the
    // model's outputs().
    std::vector<TensorPtr> tensors_;
};

// Reads the name and shape of one output port. Dimensions that are not fixed are reported as -1.
Result<OutputInfo> describe(const ov_compiled_model* compiled, std::size_t index, const std::string& doing) {
    const Api& a = api();
    ov_output_const_port* raw = nullptr;
    VELMORA_TRY(check(a.compiled_model_output_by_index(compiled, index, &raw), doing));
    // Owning the port from here on frees it on every return below.
    PortPtr port(raw);
    OutputInfo info;
    char* name = nullptr;
    // An output without a tensor name is still read by its position.
    if (a.port_get_any_name(port.get(), &name) == 0) info.name = take_text(name);
    ov_partial_shape_t shape{};
    VELMORA_TRY(check(a.port_get_partial_shape(port.get(), &shape), doing));
    info.is_tensor = true;
    // Dimensions can be listed only when the rank itself is fixed; otherwise dims stays empty.
    if (shape.rank.min == shape.rank.max && shape.rank.min >= 0)
        for (std::int64_t i = 0; i < shape.rank.min; ++i) {
            const ov_dimension_t& d = shape.dims[i];
            // A dimension is fixed when its bounds agree: bounds of 1 to 1, 0 to -1 and 6 to 6
            // give 1, -1 and 6.
            info.dims.push_back(d.min == d.max ? d.min : -1);
        }
    a.partial_shape_free(&shape);
    return info;
}

// The variadic compile call takes its properties as separate arguments: up to four pairs here.
ov_status_e compile_call(const ov_core* core, const std::string& file, const std::string& device, const Properties& p,
                         ov_compiled_model** out) {
    const Api& a = api();
    // These pointers refer to the strings inside p, which outlives the call.
    auto k = [&](std::size_t i) { return p[i].first.c_str(); };
    auto v = [&](std::size_t i) { return p[i].second.c_str(); };
    const char* f = file.c_str();
    const char* d = device.c_str();
    // The count passed is the number of texts, not pairs: two properties pass 4. It must match the
    // arguments that follow, since a variadic call cannot check them.
    switch (p.size()) {
        case 0:
            return a.core_compile_model_from_file(core, f, d, 0, out);
        case 1:
            return a.core_compile_model_from_file(core, f, d, 2, out, k(0), v(0));
        case 2:
            return a.core_compile_model_from_file(core, f, d, 4, out, k(0), v(0), k(1), v(1));
        case 3:
            return a.core_compile_model_from_file(core, f, d, 6, out, k(0), v(0), k(1), v(1), k(2), v(2));
        case 4:
            return a.core_compile_model_from_file(core, f, d, 8, out, k(0), v(0), k(1), v(1), k(2), v(2), k(3), v(3));
        case 5:
            return a.core_compile_model_from_file(core, f, d, 10, out, k(0), v(0), k(1), v(1), k(2), v(2), k(3), v(3),
                                                  k(4), v(4));
        default:
            break;
    }
    // A sixth property ends the process here, so adding one to the engine needs a new case above.
    std::abort();  // the engine sets at most five properties
}

}  // namespace

Result<std::shared_ptr<Runtime>> Runtime::create() {
    const Api& a = api();
    auto runtime = std::make_shared<Runtime>();
    ov_core* raw = nullptr;
    VELMORA_TRY(check(a.core_create(&raw), "starting"));
    // Taking ownership before the devices are listed frees the core if the listing fails.
    runtime->core_.reset(raw);
    ov_available_devices_t found{};
    VELMORA_TRY(check(a.core_get_available_devices(raw, &found), "listing its devices"));
    // The names are copied into strings because the list is freed straight after.
    for (std::size_t i = 0; i < found.size; ++i)
        if (found.devices[i] != nullptr) runtime->devices_.emplace_back(found.devices[i]);
    a.available_devices_free(&found);
    return runtime;
}

std::string Runtime::device_property(const std::string& device, const std::string& key) const {
    char* value = nullptr;
    // Failure is not reported as an error, so a caller cannot tell a missing property from an
    // empty one.
    if (api().core_get_property(core_.get(), device.c_str(), key.c_str(), &value) != 0) return {};
    return take_text(value);
}

// Compiles the file, then verifies that the model fits what the engine feeds: one float32 input. A
// model that fails this is dropped, together with its compiled handle.
Result<std::shared_ptr<CompiledModel>> CompiledModel::compile(std::shared_ptr<Runtime> runtime,
                                                              const std::filesystem::path& model_file,
                                                              const std::string& device, const Properties& properties) {
    const Api& a = api();
    const std::string doing = "compiling " + model_file.filename().string() + " for " + device;
    auto model = std::make_shared<CompiledModel>();
    // The parameter is empty after this move, so the core is reached through model->runtime_
    // below.
    model->runtime_ = std::move(runtime);
    model->file_name_ = model_file.filename().string();
    ov_compiled_model* compiled = nullptr;
    VELMORA_TRY(
        check(compile_call(model->runtime_->core(), model_file.string(), device, properties, &compiled), doing));
    model->compiled_.reset(compiled);

    std::size_t inputs = 0, outputs = 0;
    VELMORA_TRY(check(a.compiled_model_inputs_size(compiled, &inputs), doing));
    if (inputs != 1)
        return fail(EngineError::onnx_runtime("OpenVINO failed " + doing + ": the model has " + std::to_string(inputs) +
                                              " inputs; the engine feeds exactly one"));
    ov_output_const_port* raw_input = nullptr;
    VELMORA_TRY(check(a.compiled_model_input_by_index(compiled, 0, &raw_input), doing));
    PortPtr input(raw_input);
    ov_element_type_e input_type = 0;
    VELMORA_TRY(check(a.port_get_element_type(input.get(), &input_type), doing));
    if (input_type != f32_type())
        return fail(EngineError::onnx_runtime("OpenVINO failed " + doing +
                                              ": the model's input is not float32, which the engine feeds"));
    VELMORA_TRY(check(a.compiled_model_outputs_size(compiled, &outputs), doing));
    // Outputs are recorded in index order, and run() uses the size of this list to fetch its
    // tensors.
    for (std::size_t i = 0; i < outputs; ++i) {
        VELMORA_ASSIGN_OR_RETURN(OutputInfo info, describe(compiled, i, doing));
        model->outputs_.push_back(std::move(info));
    }
    return model;
}

// One inference request: the runner of one session.
class InferRequest final : public ModelRunner {
   public:
    InferRequest(std::shared_ptr<const CompiledModel> model, InferRequestPtr request)
        : model_(std::move(model)), request_(std::move(request)) {}
    const std::vector<OutputInfo>& outputs() const override { return model_->outputs_; }
    Result<std::unique_ptr<OutputSource>> run(float* input, const std::vector<std::int64_t>& shape) override;

   private:
    // Declared before request_ so that it is destroyed after it: the request goes first, then this
    // share of the model.
    std::shared_ptr<const CompiledModel> model_;
    InferRequestPtr request_;
};

// Each call creates a separate request that shares ownership of the model, so a runner stays
// usable after the caller drops its own pointer.
Result<std::unique_ptr<ModelRunner>> CompiledModel::request(const std::shared_ptr<const CompiledModel>& model) {
    ov_infer_request* request = nullptr;
    VELMORA_TRY(check(api().compiled_model_create_infer_request(model->compiled_.get(), &request),
                      "compiling " + model->file_name_));
    return std::unique_ptr<ModelRunner>(std::make_unique<InferRequest>(model, InferRequestPtr(request)));
}

std::string CompiledModel::property(const std::string& key) const {
    char* value = nullptr;
    if (api().compiled_model_get_property(compiled_.get(), key.c_str(), &value) != 0) return {};
    return take_text(value);
}

// Runs the model synchronously and collects every output tensor. Element types are not checked
// until a caller asks Outputs for a view.
Result<std::unique_ptr<OutputSource>> InferRequest::run(float* input, const std::vector<std::int64_t>& shape) {
    const Api& a = api();
    const std::string doing = "running " + model_->file_name_;
    ov_shape_t ov_shape{};
    VELMORA_TRY(check(a.shape_create(static_cast<std::int64_t>(shape.size()), shape.data(), &ov_shape), doing));
    ov_tensor* raw = nullptr;
    // The tensor wraps the caller's buffer without copying it. The buffer must hold as many floats
    // as the shape implies, 1228800 for {1, 3, 640, 640}, and stay alive through the inference.
    const ov_status_e created = a.tensor_create_from_host_ptr(f32_type(), ov_shape, input, &raw);
    // The status is kept and checked one line later so that the shape is freed whether or not the
    // tensor was created.
    a.shape_free(&ov_shape);
    VELMORA_TRY(check(created, doing));
    TensorPtr tensor(raw);
    VELMORA_TRY(check(a.infer_request_set_input_tensor(request_.get(), tensor.get()), doing));
    VELMORA_TRY(check(a.infer_request_infer(request_.get()), doing));
    auto results = std::make_unique<Outputs>();
    for (std::size_t i = 0; i < model_->outputs_.size(); ++i) {
        ov_tensor* out = nullptr;
        VELMORA_TRY(check(a.infer_request_get_output_tensor_by_index(request_.get(), i, &out), doing));
        results->tensors_.emplace_back(out);
    }
    return std::unique_ptr<OutputSource>(std::move(results));
}

}  // namespace velmora::openvino
