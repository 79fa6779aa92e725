// Pictures from any source into 8-bit RGB: decoded whole, or streamed row by row into a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/rgb_image.hpp"
#include "platform/image_codec.hpp"
#include "velmora/capture.hpp"
#include "velmora/error.hpp"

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

// Where a picture comes from: a file, encoded bytes in memory, raw pixels in memory, or a picture
// already decoded (the pipeline decodes once and hands the same pixels to both of its models).
struct ImageSource {
    enum class Kind { Path, Encoded, Raw, Decoded };
    Kind kind;
    std::filesystem::path path;
    EncodedImage encoded{};
    RawImage raw{};
    const RgbImage* decoded = nullptr;  // not owned
    // When set, a file's capture metadata is read from the same bytes as its pixels (no second
    // read of the file); left empty for sources that are not files.
    std::optional<CaptureMetadata>* capture = nullptr;
    // Applied: encoded pictures (files and bytes) are turned and mirrored as their EXIF Orientation
    // says, so that every size, box and crop is in the picture as it is displayed.
    ExifOrientation orientation = ExifOrientation::Ignore;

    static ImageSource from_path(std::filesystem::path p) { return {Kind::Path, std::move(p), {}, {}, nullptr}; }
    static ImageSource from_encoded(EncodedImage e) { return {Kind::Encoded, {}, e, {}, nullptr}; }
    static ImageSource from_raw(RawImage r) { return {Kind::Raw, {}, {}, r, nullptr}; }
    static ImageSource from_decoded(const RgbImage& image) { return {Kind::Decoded, {}, {}, {}, &image}; }
};

Result<RgbImage> load_image(const ImageSource& source);

// The full-resolution picture: the given one for a decoded source, else decoded into `storage`.
Result<const RgbImage*> full_picture(const ImageSource& source, std::optional<RgbImage>& storage);

// Feeds the picture's rows to `sink` as the decoder produces them (files and encoded bytes), or
// from the pixels at hand (raw and decoded sources).
Status stream_rows(const ImageSource& source, image_codec::RowSink& sink);

}  // namespace velmora
