// Per-picture operations on a picture from any source. Results are the same for a file and for
// the same picture already decoded: a decoded picture skips only the decoding.
#pragma once

#include <optional>
#include <string>

#include "audio/audio_loading.hpp"
#include "base/rgb_image.hpp"
#include "velmora/classify.hpp"
#include "velmora/detect.hpp"
#include "velmora/detect_audio.hpp"
#include "vision/image_preprocess.hpp"

namespace velmora {

Result<DetectResult> detect_picture(const ModelHandle& model, const ImageSource& picture, const DetectOptions& options);
Result<ClassifyResult> classify_picture(const ModelHandle& model, const ImageSource& picture,
                                        std::optional<std::uint32_t> top_k);

// The pipeline on a picture from any source, its model pair checked by the caller; `name` is how its
// debugging events name the picture.
Result<PipelineResult> run_pipeline_on(const std::filesystem::path& model_dir, const ModelHandle& detector,
                                       const std::string& detector_id, const ModelHandle& classifier,
                                       const std::string& classifier_id, const ImageSource& picture,
                                       const std::string& name, const DetectOptions& options,
                                       std::optional<std::uint32_t> top_k, const CropSelection& crops);

Result<AudioResult> detect_audio(const ModelHandle& model, const AudioSource& source,
                                 const AudioDetectOptions& options);

}  // namespace velmora
