// Pictures into model input tensors: letterbox or plain resize, normalisation, channel order,
// NCHW layout, and the metadata that maps model pixels back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/pooled_buffer.hpp"
#include "base/rgb_image.hpp"
#include "velmora/error.hpp"
#include "velmora/manifest.hpp"
#include "vision/image_source.hpp"

namespace velmora {

struct ImagePreprocessConfig {
    Preprocessing::Method method = Preprocessing::Method::Letterbox;
    std::uint32_t input_width = 0;
    std::uint32_t input_height = 0;
    float pad_value = 0;
    ChannelOrder channel_order = ChannelOrder::Rgb;
    Normalization normalization = Normalization::Unit;

    static ImagePreprocessConfig from_manifest(const ModelManifest& manifest);
    // The shape of the tensor preprocess_image() makes: {1, 3, input_height, input_width}.
    std::vector<std::int64_t> tensor_shape() const { return {1, 3, input_height, input_width}; }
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

// Fits the picture to the model input; files and encoded pictures are streamed from the decoder,
// so the full-resolution picture is never held.
Result<PreprocessedImage> preprocess_image(const ImageSource& source, const ImagePreprocessConfig& config);

}  // namespace velmora
