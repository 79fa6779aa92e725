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

Result<AudioResult> detect_audio(const ModelHandle& model, const AudioSource& source,
                                 const AudioDetectOptions& options);

}  // namespace velmora
