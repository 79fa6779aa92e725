// Per-picture operations on a picture that is either a file or already decoded. Results are the
// same either way: a decoded picture skips only the decoding.
#pragma once

#include <optional>
#include <string>

#include "base/rgb_image.hpp"
#include "velmora/classify.hpp"
#include "velmora/detect.hpp"
#include "vision/image_preprocess.hpp"

namespace velmora {

class Picture {
public:
    static Picture file(const std::string& path) { return Picture(&path, nullptr); }
    static Picture decoded(const RgbImage& image) { return Picture(nullptr, &image); }

    // Fitted to a model input; a file is streamed from the decoder.
    Result<PreprocessedImage> preprocess(const ImagePreprocessConfig& config) const;
    // The full-resolution picture: decoded now for a file (kept in `storage`), else the given one.
    Result<const RgbImage*> full(std::optional<RgbImage>& storage) const;

private:
    Picture(const std::string* path, const RgbImage* image) : path_(path), image_(image) {}
    const std::string* path_;
    const RgbImage* image_;
};

Result<DetectResult> detect_picture(const ModelHandle& model, const Picture& picture, const DetectOptions& options);
Result<ClassifyResult> classify_picture(const ModelHandle& model, const Picture& picture,
                                        std::optional<std::uint32_t> top_k);

}  // namespace velmora
