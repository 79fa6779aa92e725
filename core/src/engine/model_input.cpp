// The input tensor of an image model's run on one picture, through the operations' own
// preprocessing.
#include "velmora/model_input.hpp"

#include "engine/operation_support.hpp"
#include "vision/image_preprocess.hpp"

namespace velmora {

// Audio and tiled models are refused before the picture is touched. For the others, the manifest
// alone decides the preprocessing, and the caller chooses only how EXIF orientation is treated.
Result<ModelInput> model_input_file(const ModelHandle& model, const std::string& path,
                                    ExifOrientation exif_orientation) {
    const ModelManifest& m = model.manifest();
    if (m.preprocessing.is_audio())
        return fail(EngineError::audio_model(model.model_id, method_name(m.preprocessing.method)));
    if (m.strategy.kind == InferenceStrategy::Kind::Tiled)
        return fail(EngineError::reason("Model " + model.model_id +
                                        " is run tile by tile: a picture gives no single input tensor"));
    ImageSource picture = ImageSource::from_path(path);
    picture.orientation = exif_orientation;
    const ImagePreprocessConfig config = ImagePreprocessConfig::from_manifest(m);
    VELMORA_ASSIGN_OR_RETURN(PreprocessedImage input, preprocess_image(picture, config));
    const float* values = input.tensor.as<float>();
    ModelInput out;
    out.shape = config.tensor_shape();
    // The tensor is 3 channels of input_height × input_width floats, so a 640 × 640 input copies
    // 1,228,800 values. The cast makes the whole product a size_t, and the copy lets the result
    // outlive `input`, which owns the memory behind `values`.
    out.values.assign(values, values + 3 * static_cast<std::size_t>(config.input_height) * config.input_width);
    return out;
}

}  // namespace velmora
