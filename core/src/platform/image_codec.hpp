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

// Errors are ImageDecode with the codec's description.
Result<RgbImage> decode(const std::uint8_t* data, std::size_t size, DecodeReport* report = nullptr);

}  // namespace velmora::image_codec
