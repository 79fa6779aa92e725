// An 8-bit RGB picture: rows top to bottom, pixels left to right, channels R, G, B, tightly packed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/pooled_buffer.hpp"

namespace velmora {

struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PooledBuffer pixels;

    static RgbImage allocate(std::uint32_t width, std::uint32_t height) {
        RgbImage image;
        image.width = width;
        image.height = height;
        image.pixels = PooledBuffer(static_cast<std::size_t>(width) * height * 3);
        return image;
    }
    std::size_t row_bytes() const { return static_cast<std::size_t>(width) * 3; }
    std::uint8_t* row(std::uint32_t y) { return pixels.data() + y * row_bytes(); }
    const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * row_bytes(); }
};

}  // namespace velmora
