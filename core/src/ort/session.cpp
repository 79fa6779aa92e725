/*
 * Opens a model as an ONNX Runtime session and runs it on float32 tensors in CPU memory.
 * `Session::create` reads the input name, the output names and the declared output shapes once,
 * and `Session::run` relies on them at each call. When the shapes of all outputs are fixed, `run`
 * first tries with buffers it supplies itself and falls back to letting ONNX Runtime allocate.
 * Either way the caller gets a `RunOutputs` that owns the values, and `RunOutputs::tensor` gives
 * views into them.
 */
#include "ort/session.hpp"

#include "ort/run_allocator.hpp"

namespace velmora::ort {
namespace {

OrtAllocator* default_allocator() {
    OrtAllocator* allocator = nullptr;
    // Cannot fail once the API is loaded; a failure leaves allocator null, which the caller refuses.
    if (!succeeded(api().GetAllocatorWithDefaultOptions(&allocator))) return nullptr;
    return allocator;
}

// Takes the status of the call that produced `name`, so that call and its cleanup are handled in
// one place. The name is copied and then freed with the same allocator that made it.
Result<std::string> take_name(OrtAllocator* allocator, OrtStatus* status, char* name) {
    VELMORA_TRY(check(status));
    std::string text = name != nullptr ? name : "";
    if (name != nullptr) allocator->Free(allocator, name);
    return text;
}

const OrtMemoryInfo* cpu_memory() {
    // Made on the first call and kept for the life of the process; the initialisation of a static
    // is thread-safe. A null result is kept as well.
    static OrtMemoryInfo* info = []() -> OrtMemoryInfo* {
        OrtMemoryInfo* created = nullptr;
        // A failure leaves it null, and tensor creation then reports ONNX Runtime's own error.
        if (!succeeded(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &created))) return nullptr;
        return created;
    }();
    return info;
}

Result<OutputInfo> describe_output(OrtSession* session, std::size_t index, OrtAllocator* allocator) {
    OutputInfo info;
    char* name = nullptr;
    OrtStatus* status = api().SessionGetOutputName(session, index, allocator, &name);
    VELMORA_ASSIGN_OR_RETURN(info.name, take_name(allocator, status, name));
    OrtTypeInfo* raw_type = nullptr;
    VELMORA_TRY(check(api().SessionGetOutputTypeInfo(session, index, &raw_type)));
    // Owns the type info until return. `tensor` below is only a view into it and must not be
    // released separately.
    TypeInfoPtr type(raw_type);
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    VELMORA_TRY(check(api().CastTypeInfoToTensorInfo(type.get(), &tensor)));
    // Sequences, maps and other non-tensor outputs come back with just their name filled in.
    if (tensor == nullptr) return info;
    info.is_tensor = true;
    std::size_t rank = 0;
    VELMORA_TRY(check(api().GetDimensionsCount(tensor, &rank)));
    info.dims.resize(rank);
    // A scalar has rank 0 and no dimensions to fetch, so `dims` stays empty.
    if (rank > 0) VELMORA_TRY(check(api().GetDimensions(tensor, info.dims.data(), rank)));
    return info;
}

}  // namespace

Result<TensorView> RunOutputs::tensor(std::size_t index) const {
    // `at` throws for an index beyond the outputs; the other failures come back as errors.
    OrtValue* value = values_.at(index).get();
    int is_tensor = 0;
    VELMORA_TRY(check(api().IsTensor(value, &is_tensor)));
    if (!is_tensor) return fail(EngineError::onnx_runtime("output " + std::to_string(index) + " is not a tensor"));
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    VELMORA_TRY(check(api().GetTensorTypeAndShape(value, &raw_info)));
    TensorTypeAndShapeInfoPtr info(raw_info);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    VELMORA_TRY(check(api().GetTensorElementType(info.get(), &type)));
    // Checked before the cast below, which would otherwise read other element types as floats.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return fail(EngineError::onnx_runtime("output " + std::to_string(index) + " has element type " +
                                              std::to_string(static_cast<int>(type)) + ", expected float32"));
    TensorView view;
    std::size_t rank = 0;
    VELMORA_TRY(check(api().GetDimensionsCount(info.get(), &rank)));
    view.shape.resize(rank);
    if (rank > 0) VELMORA_TRY(check(api().GetDimensions(info.get(), view.shape.data(), rank)));
    void* data = nullptr;
    VELMORA_TRY(check(api().GetTensorMutableData(value, &data)));
    // Points into the value's own memory without copying, so the view is valid only as long as
    // this `RunOutputs`. The shape, by contrast, is a copy.
    view.data = static_cast<const float*>(data);
    return view;
}

Result<std::unique_ptr<Session>> Session::create(const std::filesystem::path& model_file, SessionOptionsPtr options) {
    auto created = std::make_unique<Session>();
    Session& s = *created;
    OrtSession* raw = nullptr;
    VELMORA_TRY(check(api().CreateSession(env(), model_file.c_str(), options.get(), &raw)));
    // Owned at once, so the early returns below release the session.
    s.session_.reset(raw);
    OrtAllocator* allocator = default_allocator();
    if (allocator == nullptr) return fail(EngineError::onnx_runtime("no default allocator"));
    std::size_t inputs = 0, outputs = 0;
    VELMORA_TRY(check(api().SessionGetInputCount(raw, &inputs)));
    // Only the first input's name is kept, because `run` feeds exactly one input.
    if (inputs > 0) {
        char* name = nullptr;
        OrtStatus* status = api().SessionGetInputName(raw, 0, allocator, &name);
        VELMORA_ASSIGN_OR_RETURN(s.input_name_, take_name(allocator, status, name));
    }
    VELMORA_TRY(check(api().SessionGetOutputCount(raw, &outputs)));
    for (std::size_t i = 0; i < outputs; ++i) {
        VELMORA_ASSIGN_OR_RETURN(OutputInfo info, describe_output(raw, i, allocator));
        s.outputs_.push_back(std::move(info));
    }
    // A separate loop, run once `outputs_` is complete: growing that vector moves its strings,
    // which could leave earlier `c_str()` pointers dangling. For the same reason `outputs_` must
    // not change afterwards.
    for (const OutputInfo& info : s.outputs_) s.output_names_.push_back(info.name.c_str());
    for (std::size_t i = 0; i < outputs; ++i) {
        const OutputInfo& info = s.outputs_[i];
        // Counts the elements of a fully known shape: {1, 300, 6} gives 1800, which `run` turns
        // into a 7200-byte buffer. A dimension of 0 or below, such as -1 for a dynamic one, makes
        // the output not fixed, and so does an empty shape.
        std::size_t count = 1;
        bool fixed = info.is_tensor && !info.dims.empty();
        for (std::int64_t d : info.dims) {
            if (d <= 0)
                fixed = false;
            else
                count *= static_cast<std::size_t>(d);
        }
        if (fixed) {
            // `OutputInfo` is not given the element type above, so it is asked for again here. The
            // buffers in `run` are float32, so another type rules them out.
            OrtTypeInfo* raw_type = nullptr;
            VELMORA_TRY(check(api().SessionGetOutputTypeInfo(raw, i, &raw_type)));
            TypeInfoPtr type(raw_type);
            const OrtTensorTypeAndShapeInfo* tensor = nullptr;
            ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
            VELMORA_TRY(check(api().CastTypeInfoToTensorInfo(type.get(), &tensor)));
            if (tensor != nullptr) VELMORA_TRY(check(api().GetTensorElementType(tensor, &element)));
            fixed = element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
        }
        // All or nothing: one unsuitable output clears the list, and `run` takes an empty list as
        // the sign to let ONNX Runtime allocate. Otherwise the list has one entry for each output,
        // at the same index as in `outputs_`.
        if (!fixed) {
            s.fixed_output_elements_.clear();
            break;
        }
        s.fixed_output_elements_.push_back(count);
    }
    return created;
}

Result<std::unique_ptr<OutputSource>> Session::run(float* input, const std::vector<std::int64_t>& shape) {
    // {1, 3, 640, 640} gives 1,228,800 floats, or 4,915,200 bytes. `input` must hold that many,
    // and the tensor made from it wraps the memory without a copy, so the buffer must stay valid
    // until `run` returns.
    std::size_t count = 1;
    for (std::int64_t d : shape) count *= static_cast<std::size_t>(d);
    OrtValue* raw_input = nullptr;
    VELMORA_TRY(
        check(api().CreateTensorWithDataAsOrtValue(cpu_memory(), input, count * sizeof(float), shape.data(),
                                                   shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw_input)));
    ValuePtr input_value(raw_input);
    const char* input_names[] = {input_name_.c_str()};
    const OrtValue* inputs[] = {input_value.get()};
    // Lives until `run` returns, so it covers both the attempt with prepared buffers and the
    // ordinary run.
    const RunScope in_run;

    // Outputs of fixed shape go into buffers this thread used before: a fresh multi-megabyte
    // output would cost more in page faults than a small model's whole run.
    if (!fixed_output_elements_.empty()) {
        auto prepared_outputs = std::make_unique<RunOutputs>();
        RunOutputs& outputs = *prepared_outputs;
        // Non-null entries make ONNX Runtime write into the given tensors instead of allocating
        // its own.
        std::vector<OrtValue*> raw_outputs(output_names_.size(), nullptr);
        bool prepared = true;
        for (std::size_t i = 0; i < fixed_output_elements_.size() && prepared; ++i) {
            // Kept in the same object as the values, because the tensor made below refers to this
            // memory without owning it.
            outputs.buffers_.emplace_back(fixed_output_elements_[i] * sizeof(float));
            const std::vector<std::int64_t>& dims = outputs_[i].dims;
            prepared = succeeded(api().CreateTensorWithDataAsOrtValue(
                cpu_memory(), outputs.buffers_.back().data(), fixed_output_elements_[i] * sizeof(float), dims.data(),
                dims.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw_outputs[i]));
            // Handed over even when creation failed, as an empty handle is harmless. The loop then
            // ends and the ordinary run takes over.
            outputs.values_.emplace_back(raw_outputs[i]);
        }
        if (prepared) {
            // A model whose outputs differ from what it declares fails here: run it the ordinary way below.
            if (succeeded(api().Run(session_.get(), nullptr, input_names, inputs, 1, output_names_.data(),
                                    output_names_.size(), raw_outputs.data())))
                return std::unique_ptr<OutputSource>(std::move(prepared_outputs));
        }
    }

    // Starts afresh with null entries, which tell ONNX Runtime to allocate the outputs. The
    // prepared tensors and buffers were already released at the end of the block above.
    auto ordinary = std::make_unique<RunOutputs>();
    RunOutputs& outputs = *ordinary;
    std::vector<OrtValue*> raw_outputs(output_names_.size(), nullptr);
    OrtStatus* status = api().Run(session_.get(), nullptr, input_names, inputs, 1, output_names_.data(),
                                  output_names_.size(), raw_outputs.data());
    // Ownership is taken before the status is looked at, so outputs created by a run that then
    // failed are still released.
    for (OrtValue* v : raw_outputs) outputs.values_.emplace_back(v);
    VELMORA_TRY(check(status));
    return std::unique_ptr<OutputSource>(std::move(ordinary));
}

}  // namespace velmora::ort
