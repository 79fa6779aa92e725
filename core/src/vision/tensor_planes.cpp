/*
 * Turns interleaved 8-bit RGB rows into planar floats by table lookup. The table from
 * normalisation_levels can be built once and passed to write_plane_row for each row, which leaves
 * three lookups per pixel. fill_border writes only the cells outside the picture rectangle, so
 * with the same geometry the two writers can run in either order.
 */
#include "vision/tensor_planes.hpp"

#include <algorithm>
#include <cstddef>

namespace velmora {

Levels normalisation_levels(Normalization normalization) {
    static const float mean[3] = {0.485f, 0.456f, 0.406f};
    static const float std_dev[3] = {0.229f, 0.224f, 0.225f};
    Levels levels{};
    for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < 256; ++v) {
            const float x = static_cast<float>(v);
            switch (normalization) {
                case Normalization::Unit:
                    levels.value[c][v] = x / 255.0f;
                    break;
                case Normalization::Imagenet:
                    levels.value[c][v] = (x / 255.0f - mean[c]) / std_dev[c];
                    break;
                case Normalization::None:
                    levels.value[c][v] = x;
                    break;
            }
        }
    }
    return levels;
}

void write_plane_row(const std::uint8_t* in, std::uint32_t w, std::uint32_t y, const Levels& levels, ChannelOrder order,
                     float* tensor, std::uint32_t W, std::uint32_t H, std::uint32_t left, std::uint32_t top) {
    const std::size_t plane = static_cast<std::size_t>(W) * H;
    // Plane of each source colour.
    const std::size_t red_plane = order == ChannelOrder::Rgb ? 0 : 2;
    const std::size_t blue_plane = order == ChannelOrder::Rgb ? 2 : 0;
    // The cell index of the row's first pixel within a plane: with W = 640, top = 80, left = 0 and
    // y = 2 it is 82 x 640 = 52480.
    const std::size_t base = static_cast<std::size_t>(y + top) * W + left;
    float* r = tensor + red_plane * plane + base;
    float* g = tensor + plane + base;
    float* b = tensor + blue_plane * plane + base;
    for (std::uint32_t x = 0; x < w; ++x) {
        // The table is indexed by source colour, not by plane, so red keeps mean[0] even when the
        // order sends it to plane 2.
        r[x] = levels.value[0][in[3 * x]];
        g[x] = levels.value[1][in[3 * x + 1]];
        b[x] = levels.value[2][in[3 * x + 2]];
    }
}

void fill_border(float* tensor, std::uint32_t W, std::uint32_t H, std::uint32_t left, std::uint32_t top,
                 std::uint32_t w, std::uint32_t h, float pad) {
    const std::size_t plane = static_cast<std::size_t>(W) * H;
    for (int c = 0; c < 3; ++c) {
        float* p = tensor + c * plane;
        for (std::uint32_t y = 0; y < H; ++y) {
            float* row = p + static_cast<std::size_t>(y) * W;
            if (y < top || y >= top + h) {
                std::fill(row, row + W, pad);
            } else {
                // Beside the picture only the two side strips are filled; either is empty when the
                // picture touches that edge.
                std::fill(row, row + left, pad);
                std::fill(row + left + w, row + W, pad);
            }
        }
    }
}

}  // namespace velmora
