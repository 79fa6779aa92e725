// Classification of one picture with a softmax classifier.
#include "engine/engine_state.hpp"
#include "engine/operation_support.hpp"
#include "engine/operations.hpp"
#include "vision/classification_scoring.hpp"

namespace velmora {

Result<ClassifyResult> classify_file(const ModelHandle& model, const std::string& path,
                                     std::optional<std::uint32_t> top_k) {
    return classify_picture(model, Picture::file(path), top_k);
}

Result<ClassifyResult> classify_picture(const ModelHandle& model, const Picture& picture,
                                        std::optional<std::uint32_t> top_k) {
    Stopwatch stopwatch;
    const ModelManifest& m = model.manifest();
    if (m.preprocessing.is_audio())
        return fail(EngineError::audio_model(model.model_id, method_name(m.preprocessing.method)));
    if (m.postprocessing.method != Postprocessing::Method::Softmax)
        return fail(EngineError::model_is_detector(model.model_id, method_name(m.postprocessing.method)));
    const std::shared_ptr<EngineState> engine = model.engine.lock();
    if (!engine) return fail(EngineError::engine_freed());
    if (!model.entry->loaded.load()) return fail(EngineError::model_unloaded());

    const ImagePreprocessConfig config = ImagePreprocessConfig::from_manifest(m);
    VELMORA_ASSIGN_OR_RETURN(PreprocessedImage input, picture.preprocess(config));
    const std::vector<std::int64_t> shape{1, 3, config.input_height, config.input_width};
    ClassifyResult result;
    {
        auto guard = model.entry->session_lock.lock();
        if (model.entry->session_lock.poisoned())
            return fail(EngineError::onnx_runtime("classifier session lock poisoned"));
        VELMORA_ASSIGN_OR_RETURN(ort::RunOutputs outputs, model.entry->session.run(input.tensor.as<float>(), shape));
        if (outputs.size() == 0) return fail(EngineError::onnx_runtime("classifier session returned no outputs"));
        VELMORA_ASSIGN_OR_RETURN(ort::TensorView logits, outputs.tensor(0));
        OutputMatrix matrix{logits.data, 0, 0};
        if (logits.shape.size() == 1) {
            matrix.rows = 1;
            matrix.cols = static_cast<std::size_t>(logits.shape[0]);
        } else if (logits.shape.size() == 2) {
            matrix.rows = static_cast<std::size_t>(logits.shape[0]);
            matrix.cols = static_cast<std::size_t>(logits.shape[1]);
        } else {
            return fail(EngineError::onnx_runtime(
                "Unexpected classifier output rank " + std::to_string(logits.shape.size()) +
                "; expected 1 or 2. Softmax models must produce rank-2 output (engine rejects rank > 2 at load time)."));
        }
        VELMORA_ASSIGN_OR_RETURN(result.classifications, score_softmax(matrix, model.labels(), top_k));
    }
    result.image_size = {input.meta.orig_width, input.meta.orig_height};
    result.processing_time_ms = stopwatch.elapsed_ms();
    return result;
}

}  // namespace velmora
