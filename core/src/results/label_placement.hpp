// Where a review label stands on its picture: beside its box, and never past the picture's edges.
#pragma once

#include <cstdint>

namespace velmora::label_placement {

// Pixels left … left + width − 1 by top … top + height − 1. On a picture smaller than the label,
// the parts past its right and bottom edges are not drawn.
struct LabelRect {
    long left = 0, top = 0, width = 0, height = 0;
    bool operator==(const LabelRect&) const = default;
};

// The place of a label of label_width × label_height pixels for a box whose outline starts at
// column x0 and row y0 (both inside the picture): from x0, just above the outline when that leaves
// room, else inside the box from its top row down; moved left as far as it would run past the
// right edge, and clamped to the picture in every direction (the top-left corner of the picture
// when the label is larger than it).
LabelRect place(std::uint32_t x0, std::uint32_t y0, long label_width, long label_height, std::uint32_t picture_width,
                std::uint32_t picture_height);

}  // namespace velmora::label_placement
