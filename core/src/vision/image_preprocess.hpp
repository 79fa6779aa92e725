// Pictures into model input tensors: decoding of any image source, letterbox or plain resize,
// normalisation, channel order, NCHW layout, and the metadata that maps model pixels back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/pooled_buffer.hpp"
#include "base/rgb_image.hpp"
#include "velmora/error.hpp"
#include "velmora/manifest.hpp"

namespace velmora {

enum class RawPixelFormat : std::uint8_t { Rgb8 = 0, Rgba8 = 1, Bgra8 = 2, Bgr8 = 3 };

struct RawImage {
    const std::uint8_t* data;
    std::size_t length;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t stride;
    RawPixelFormat format;
};

struct EncodedImage {
    const std::uint8_t* data;
    std::size_t length;
};

struct ImageSource {
    enum class Kind { Path, Encoded, Raw };
    Kind kind;
    std::filesystem::path path;
    EncodedImage encoded{};
    RawImage raw{};

    static ImageSource from_path(std::filesystem::path p) { return {Kind::Path, std::move(p), {}, {}}; }
    static ImageSource from_encoded(EncodedImage e) { return {Kind::Encoded, {}, e, {}}; }
    static ImageSource from_raw(RawImage r) { return {Kind::Raw, {}, {}, r}; }
};

struct ImagePreprocessConfig {
    Preprocessing::Method method = Preprocessing::Method::Letterbox;
    std::uint32_t input_width = 0;
    std::uint32_t input_height = 0;
    float pad_value = 0;
    ChannelOrder channel_order = ChannelOrder::Rgb;
    Normalization normalization = Normalization::Unit;

    static ImagePreprocessConfig from_manifest(const ModelManifest& manifest);
};

struct PreprocessMeta {
    std::uint32_t orig_width = 0;
    std::uint32_t orig_height = 0;
    float scale = 1;
    float pad_x = 0;
    float pad_y = 0;
};

struct PreprocessedImage {
    PooledBuffer tensor;  // 3 * input_height * input_width floats, planes in channel order
    PreprocessMeta meta;
};

Result<RgbImage> load_image(const ImageSource& source);
Result<PreprocessedImage> preprocess_image(const ImageSource& source, const ImagePreprocessConfig& config);
// The same fitting for a picture already decoded.
Result<PreprocessedImage> preprocess_decoded(const RgbImage& image, const ImagePreprocessConfig& config);

}  // namespace velmora
