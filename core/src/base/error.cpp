/*
 * Builds the engine's errors, pairing each kind with the text a user reads. The factories only
 * format: they check nothing, so the decision that something failed, and the values quoted, are
 * the caller's. Many put a fixed prefix before a detail string, which means callers pass the bare
 * detail and must not add the prefix again. Two of them, for load failures and for plain reasons,
 * carry their text through untouched.
 */
#include "velmora/error.hpp"

#include <string>

namespace velmora {

EngineError EngineError::engine_already_created() {
    return {ErrorKind::EngineAlreadyCreated,
            "Engine already created. ORT Environment is process-global; only one Engine allowed."};
}
EngineError EngineError::engine_freed() { return {ErrorKind::EngineFreed, "Engine has been freed"}; }
// The path is quoted exactly as given, so pass the form the user will recognise.
EngineError EngineError::manifest_not_found(const std::string& path) {
    return {ErrorKind::ManifestNotFound, "Model manifest not found: " + path};
}
EngineError EngineError::invalid_manifest(const std::string& detail) {
    return {ErrorKind::InvalidManifest, "Invalid manifest: " + detail};
}
// The quotes around the value keep an empty format visible in the message, as ''.
EngineError EngineError::unsupported_format(const std::string& format) {
    return {ErrorKind::UnsupportedFormat,
            "Unsupported model format '" + format + "'. Only 'onnx' is supported in this version."};
}
// `shape` arrives already formatted as text; nothing here turns dimensions into a string.
EngineError EngineError::output_shape_mismatch(const std::string& model_id, const std::string& shape,
                                               const std::string& method) {
    return {ErrorKind::OutputShapeMismatch, "Model '" + model_id + "' output shape " + shape +
                                                " does not match expected postprocessing method '" + method + "'."};
}
// One text covers both causes, so the message alone does not tell a traversal from an absolute
// path.
EngineError EngineError::path_rejected(const std::string& path) {
    return {ErrorKind::PathRejected, "Path traversal or absolute path rejected: " + path};
}
EngineError EngineError::label_file_not_found(const std::string& path) {
    return {ErrorKind::LabelFileNotFound, "Label file not found: " + path};
}
EngineError EngineError::invalid_label_file(const std::string& detail) {
    return {ErrorKind::InvalidLabelFile, "Invalid label file format: " + detail};
}
EngineError EngineError::model_unloaded() { return {ErrorKind::ModelUnloaded, "Model has been unloaded"}; }
// Counterpart of model_is_detector: each names the model, quotes its postprocessing method as the
// evidence and points to the call that fits the model.
EngineError EngineError::model_is_classifier(const std::string& model_id, const std::string& postprocessing) {
    return {ErrorKind::ModelIsClassifier, "Model '" + model_id + "' is a classifier (postprocessing: " +
                                              postprocessing + "). Use classify() instead."};
}
EngineError EngineError::model_is_detector(const std::string& model_id, const std::string& postprocessing) {
    return {ErrorKind::ModelIsDetector,
            "Model '" + model_id + "' is a detector (postprocessing: " + postprocessing + "). Use detect() instead."};
}
// Reads as "detector=a, classifier=b: reason", so `reason` should be a phrase that can follow a
// colon.
EngineError EngineError::incompatible_pipeline(const std::string& detector, const std::string& classifier,
                                               const std::string& reason) {
    return {ErrorKind::IncompatiblePipeline,
            "Incompatible pipeline: detector=" + detector + ", classifier=" + classifier + ": " + reason};
}
EngineError EngineError::empty_pipeline() {
    return {ErrorKind::EmptyPipeline, "Pipeline must contain at least one model"};
}
// Names both fields whichever one is absent, since it is told nothing about which.
EngineError EngineError::tiled_fields_missing() {
    return {ErrorKind::TiledFieldsMissing, "Tiled strategy requires 'tile_size' and 'tile_overlap' fields"};
}
EngineError EngineError::expected_model_manifest() {
    return {ErrorKind::ExpectedModelManifest, "Expected model manifest ([model] section), found pipeline manifest"};
}
// The WAV reader's failures come through here: "no data chunk" is shown as "Failed to decode
// audio: no data chunk".
EngineError EngineError::audio_decode(const std::string& detail) {
    return {ErrorKind::AudioDecode, "Failed to decode audio: " + detail};
}
EngineError EngineError::audio_preprocess(const std::string& detail) {
    return {ErrorKind::AudioPreprocess, "Audio preprocessing error: " + detail};
}
EngineError EngineError::audio_resample(const std::string& detail) {
    return {ErrorKind::AudioResample, "Failed to resample audio: " + detail};
}
// Forms a pair with audio_model below: this one sends the caller to detect_audio(), the other away
// from it to detect() or classify().
EngineError EngineError::not_audio_model(const std::string& model_id, const std::string& preprocessing) {
    return {ErrorKind::NotAudioModel, "Model '" + model_id + "' is not an audio model (preprocessing: " +
                                          preprocessing + "). Use detect_audio() for audio models."};
}
EngineError EngineError::audio_model(const std::string& model_id, const std::string& preprocessing) {
    return {ErrorKind::AudioModel, "Model '" + model_id + "' is an audio model (preprocessing: " + preprocessing +
                                       "). Use detect() or classify() for vision models."};
}
EngineError EngineError::image_decode(const std::string& detail) {
    return {ErrorKind::ImageDecode, "Failed to decode image: " + detail};
}
// Shows the operands, not the product: stride 100, width 50 and 3 bytes per pixel give "stride
// (100) must be >= width (50) * bytes_per_pixel (3)". The comparison itself is the caller's job.
EngineError EngineError::invalid_stride(std::size_t stride, std::size_t width, std::size_t bytes_per_pixel) {
    return {ErrorKind::InvalidStride, "Invalid stride: stride (" + std::to_string(stride) + ") must be >= width (" +
                                          std::to_string(width) + ") * bytes_per_pixel (" +
                                          std::to_string(bytes_per_pixel) + ")"};
}
EngineError EngineError::image_not_found(const std::string& path) {
    return {ErrorKind::ImageNotFound, "Image file not found: " + path};
}
EngineError EngineError::onnx_runtime(const std::string& detail) {
    return {ErrorKind::OnnxRuntime, "ONNX Runtime error: " + detail};
}
// read_all() wraps the text of a Reason in this, which is where the "IO error: " prefix gets
// added, once.
EngineError EngineError::io(const std::string& detail) { return {ErrorKind::Io, "IO error: " + detail}; }
EngineError EngineError::toml_parse(const std::string& detail) {
    return {ErrorKind::TomlParse, "TOML parse error: " + detail};
}
EngineError EngineError::json(const std::string& detail) { return {ErrorKind::Json, "JSON error: " + detail}; }
// No prefix is added, so `text` has to be a complete message by itself.
EngineError EngineError::ort_load(const std::string& text) { return {ErrorKind::OrtLoad, text}; }
EngineError EngineError::interrupted() { return {ErrorKind::Interrupted, "Interrupted"}; }
// A neutral carrier for a bare description. The file helpers return it so that a caller can take
// message() and place it inside an error of its own kind without two prefixes piling up.
EngineError EngineError::reason(const std::string& text) { return {ErrorKind::Reason, text}; }

}  // namespace velmora
