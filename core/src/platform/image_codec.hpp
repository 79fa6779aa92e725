// JPEG (libjpeg-turbo) and PNG (libspng) decoding into 8-bit RGB, with the format recognised from
// the bytes' signature. Only this adapter sees the codec libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/rgb_image.hpp"
#include "velmora/error.hpp"

namespace velmora::image_codec {

// Largest decoded picture accepted, in bytes (the limit is checked against the dimensions the
// file declares, before any pixel memory is allocated).
inline constexpr std::uint64_t kDecodeLimitBytes = 0x20000000;  // 512 MiB

struct DecodeReport {
    bool truncated = false;  // a JPEG whose data ended early; the missing rows are grey
};

// Receives a picture row by row, top to bottom, as it is decoded.
class RowSink {
   public:
    virtual ~RowSink() = default;
    // Called once, before any row; an error stops decoding and is returned as it is.
    virtual Status begin(std::uint32_t width, std::uint32_t height) = 0;
    // width * 3 bytes of RGB; the pointer is valid only during the call.
    virtual void row(const std::uint8_t* rgb) = 0;
};

// Decodes into the sink. Codec errors are ImageDecode with the codec's description.
Status decode_rows(const std::uint8_t* data, std::size_t size, RowSink& sink, DecodeReport* report = nullptr);

// Decodes the whole picture into memory.
Result<RgbImage> decode(const std::uint8_t* data, std::size_t size, DecodeReport* report = nullptr);

// 8-bit RGBA, rows top to bottom, tightly packed.
struct RgbaImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

// Decodes keeping a PNG's transparency; a JPEG (or a PNG without alpha) is opaque.
Result<RgbaImage> decode_rgba(const std::uint8_t* data, std::size_t size);

// PNG of RGBA pixels with the encoder's default settings.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);
// JPEG of the RGB channels (alpha dropped) at `quality`.
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality);

}  // namespace velmora::image_codec
