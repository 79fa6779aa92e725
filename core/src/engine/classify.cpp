// Classification of one picture with a softmax classifier.
#include "engine/model_run.hpp"
#include "engine/operation_support.hpp"
#include "engine/operations.hpp"
#include "vision/output_decoding.hpp"

namespace velmora {

// Wraps the path and the EXIF orientation in an ImageSource and leaves the rest to
// classify_picture, so a file and an in-memory picture go through the same checks and the same
// decoding.
Result<ClassifyResult> classify_file(const ModelHandle& model, const std::string& path,
                                     std::optional<std::uint32_t> top_k, ExifOrientation exif_orientation) {
    ImageSource picture = ImageSource::from_path(path);
    picture.orientation = exif_orientation;
    return classify_picture(model, picture, top_k);
}

Result<ClassifyResult> classify_picture(const ModelHandle& model, const ImageSource& picture,
                                        std::optional<std::uint32_t> top_k) {
    Stopwatch stopwatch;
    const ModelManifest& m = model.manifest();
    // Both kind checks read only the manifest, so a model of the wrong kind is refused before a
    // lease is taken or the picture is preprocessed.
    if (m.preprocessing.is_audio())
        return fail(EngineError::audio_model(model.model_id, method_name(m.preprocessing.method)));
    if (method_info(m.postprocessing.method).output != MethodOutput::Classes)
        return fail(EngineError::model_is_detector(model.model_id, method_name(m.postprocessing.method)));
    VELMORA_ASSIGN_OR_RETURN(const ModelLease lease, ModelLease::take(model));

    const ImagePreprocessConfig config = ImagePreprocessConfig::from_manifest(m);
    VELMORA_ASSIGN_OR_RETURN(PreprocessedImage input, preprocess_image(picture, config));
    ClassifyResult result;
    // The callback turns the raw outputs into classes as part of the run. An absent top_k is
    // passed on as it is, for decode_classes to interpret.
    VELMORA_ASSIGN_OR_RETURN(
        result.classifications,
        lease.run(SessionRole::Classifier, input.tensor.as<float>(), config.tensor_shape(),
                  [&](const OutputSource& outputs) { return decode_classes(outputs, lease.labels(), top_k); }));
    // The reported size comes from the preprocessing metadata, not from the tensor, whose shape is
    // set by the model's config.
    result.image_size = {input.meta.orig_width, input.meta.orig_height};
    result.processing_time_ms = stopwatch.elapsed_ms();
    return result;
}

}  // namespace velmora
