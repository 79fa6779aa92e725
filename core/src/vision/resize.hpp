// Antialiased bilinear resize of 8-bit RGB pictures: a separable convolution with the triangle
// filter, widened by the reduction factor when shrinking; horizontal pass first, rounded to 8 bits
// between passes. Weights and fixed-point sums are those Pillow uses for Image.BILINEAR on 8-bit
// pictures, so the results are Pillow's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

struct RgbView {
    const std::uint8_t* data;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t stride;  // bytes from one row to the next
};

// Writes dst_width x dst_height RGB pixels, tightly packed, to dst. Scratch memory is kept per
// thread and reused. All sizes must be non-zero.
void resize_bilinear(const RgbView& src, std::uint8_t* dst, std::uint32_t dst_width, std::uint32_t dst_height);

}  // namespace velmora
