// Frames from memory: a raw RGB source for each operation on one picture.
#include "velmora/frames.hpp"

#include "engine/operations.hpp"

namespace velmora {
namespace {

// Describes the frame as 8-bit RGB with its own stride, so rows may be longer than the width
// needs.
ImageSource raw_source(const FramePixels& frame) {
    return ImageSource::from_raw(
        {frame.data, frame.length, frame.width, frame.height, frame.stride, RawPixelFormat::Rgb8});
}

}  // namespace

// An interruption keeps its kind, so callers can still tell it from a failure. Other errors are
// rebuilt with the position in front, as in "frame 3: ...".
EngineError frame_error(std::size_t index, const EngineError& error) {
    if (error.kind() == ErrorKind::Interrupted) return error;
    return EngineError::reason("frame " + std::to_string(index) + ": " + error.message());
}

// Options for capture and EXIF orientation have no effect here, since only detect_file copies them
// to the source.
Result<DetectResult> detect_frame(const ModelHandle& model, const FramePixels& frame, const DetectOptions& options) {
    return detect_picture(model, raw_source(frame), options);
}

Result<ClassifyResult> classify_frame(const ModelHandle& model, const FramePixels& frame,
                                      std::optional<std::uint32_t> top_k) {
    return classify_picture(model, raw_source(frame), top_k);
}

Result<PipelineResult> pipeline_frame(const std::filesystem::path& model_dir, const ModelHandle& detector,
                                      const std::string& detector_id, const ModelHandle& classifier,
                                      const std::string& classifier_id, const FramePixels& frame,
                                      const DetectOptions& options, std::optional<std::uint32_t> top_k,
                                      const CropSelection& crops) {
    // A frame has no path, so the fixed text "a frame" is passed along with the source.
    return run_pipeline_on(model_dir, detector, detector_id, classifier, classifier_id, raw_source(frame), "a frame",
                           options, top_k, crops);
}

}  // namespace velmora
