// JPEG (libjpeg-turbo) and PNG (libspng) decoding into 8-bit RGB, with the format recognised from
// the bytes' signature. Only this adapter sees the codec libraries.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace velmora::image_codec
