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

// How the stored pixels of a picture are turned and mirrored to show it as its EXIF Orientation
// says: 1 as stored, 2 mirrored left to right, 3 turned half round, 4 mirrored top to bottom, 5
// mirrored about the top-left to bottom-right diagonal, 6 turned a quarter clockwise, 7 mirrored
// about the other diagonal, 8 turned a quarter anticlockwise. 5 to 8 swap width and height. Any
// other code is taken as 1.
class Orientation {
   public:
    Orientation(std::uint16_t code, std::uint32_t width, std::uint32_t height, std::size_t channels);
    bool identity() const { return code_ == 1; }
    std::uint32_t width() const { return swaps_ ? height_ : width_; }  // as displayed
    std::uint32_t height() const { return swaps_ ? width_ : height_; }
    // Puts row `y` (< the stored height) of the stored picture, width * channels bytes, where it
    // shows in `displayed`: width() * height() * channels bytes, rows top to bottom.
    void place_row(const std::uint8_t* row, std::uint32_t y, std::uint8_t* displayed) const;

   private:
    std::uint16_t code_;
    bool swaps_;
    std::uint32_t width_, height_;  // as stored
    std::size_t channels_;
};

// Decodes the whole picture into memory as it is displayed under EXIF orientation `code`: each
// decoded row goes straight to its place, so only the displayed picture is held.
Result<RgbImage> decode_oriented(const std::uint8_t* data, std::size_t size, std::uint16_t code,
                                 DecodeReport* report = nullptr);

// 8-bit RGBA, rows top to bottom, tightly packed.
struct RgbaImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

// Decodes keeping a PNG's transparency; a JPEG (or a PNG without alpha) is opaque.
Result<RgbaImage> decode_rgba(const std::uint8_t* data, std::size_t size);

// The picture as it is displayed under EXIF orientation `code` (the same picture for 1).
RgbaImage oriented(RgbaImage image, std::uint16_t code);

// PNG of RGBA pixels with the encoder's default settings.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);
// JPEG of the RGB channels (alpha dropped) at `quality`.
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality);

}  // namespace velmora::image_codec
