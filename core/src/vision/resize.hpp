// Antialiased bilinear resize of 8-bit RGB pictures: a separable convolution with the triangle
// filter, widened by the reduction factor when shrinking; horizontal pass first unless the height
// shrinks by more than twice as many pixels as the width, rounded to 8 bits between passes. Weights and fixed-point
// sums are those Pillow uses for Image.BILINEAR on 8-bit pictures, so the results are Pillow's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace velmora {

struct RgbView {
    const std::uint8_t* data;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t stride;  // bytes from one row to the next
};

// The same resize fed one source row at a time, top to bottom; each output row is handed to `out`
// as soon as the source rows it needs have arrived, so a decoder can stream into it and the
// full-resolution picture is never held. Scratch memory is per thread: one instance at a time
// per thread.
class StreamingResize {
   public:
    using RowOut = std::function<void(std::uint32_t y, const std::uint8_t* rgb)>;
    StreamingResize(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                    std::uint32_t dst_height, RowOut out);
    // `row` must stay readable 16 bytes past its last pixel.
    void push(const std::uint8_t* row);
    std::uint32_t rows_written() const { return need_v_ ? next_output_ : std::min(next_source_, src_height_); }

   private:
    std::size_t row_bytes() const { return static_cast<std::size_t>(dst_width_) * 3; }
    std::uint32_t src_width_, src_height_, dst_width_, dst_height_;
    RowOut out_;
    bool need_h_ = false, need_v_ = false, vertical_first_ = false;
    std::uint32_t ring_rows_ = 0;
    std::size_t ring_row_bytes_ = 0;  // rows of the ring: resized ones, or source rows when vertical first
    std::uint32_t next_source_ = 0;
    std::uint32_t next_output_ = 0;
};

// Writes dst_width x dst_height RGB pixels, tightly packed, to dst. Scratch memory is kept per
// thread and reused. All sizes must be non-zero.
void resize_bilinear(const RgbView& src, std::uint8_t* dst, std::uint32_t dst_width, std::uint32_t dst_height);

}  // namespace velmora
