/*
 * Computes a label's rectangle in signed arithmetic, so that a place beyond the left or top edge
 * shows as a negative number that can still be clamped.
 */
#include "results/label_placement.hpp"

#include <algorithm>

namespace velmora::label_placement {

LabelRect place(std::uint32_t x0, std::uint32_t y0, long label_width, long label_height, std::uint32_t picture_width,
                std::uint32_t picture_height) {
    const long above = static_cast<long>(y0) - label_height;  // the label's bottom row touches the outline
    long left = std::min(static_cast<long>(x0), static_cast<long>(picture_width) - label_width);
    long top = above >= 0 ? above : static_cast<long>(y0);
    top = std::min(top, static_cast<long>(picture_height) - label_height);
    // Clamping to zero comes last so that it wins for an oversized label: width 100 on a 60-pixel
    // picture gives -40, then 0.
    left = std::max(left, 0L), top = std::max(top, 0L);
    return {left, top, label_width, label_height};
}

}  // namespace velmora::label_placement
