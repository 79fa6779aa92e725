// Writing picture rows into the planes of an NCHW f32 tensor: normalisation by table, channel
// order, and the letterbox border.
#pragma once

#include <cstdint>

#include "velmora/manifest.hpp"

namespace velmora {

// Normalised value of every 8-bit level, per source colour (R, G, B).
struct Levels {
    float value[3][256];
};

Levels normalisation_levels(Normalization normalization);

// Writes one picture row of w pixels into the planes at (left, top + y); the planes are W x H.
void write_plane_row(const std::uint8_t* in, std::uint32_t w, std::uint32_t y, const Levels& levels, ChannelOrder order,
                     float* tensor, std::uint32_t W, std::uint32_t H, std::uint32_t left, std::uint32_t top);

// Fills every cell of the W x H planes outside the w x h picture at (left, top) with `pad`.
void fill_border(float* tensor, std::uint32_t W, std::uint32_t H, std::uint32_t left, std::uint32_t top,
                 std::uint32_t w, std::uint32_t h, float pad);

}  // namespace velmora
