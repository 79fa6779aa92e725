// The place of a review label: above its box, inside it at the top edge, moved left at the right
// edge, and clamped to pictures smaller than the label.
#include "results/label_placement.hpp"

#include <gtest/gtest.h>

namespace velmora::label_placement {
namespace {

struct PlacementCase {
    const char* name;
    std::uint32_t x0, y0, picture_width, picture_height;
    LabelRect expected;
};

TEST(LabelPlacement, KeepsTheLabelBesideItsBoxAndInsideThePicture) {
    constexpr long kW = 60, kH = 18;  // the label
    const PlacementCase cases[] = {
        {"above the box, from its left edge", 50, 40, 200, 100, {50, 22, kW, kH}},
        {"just enough room above", 50, 18, 200, 100, {50, 0, kW, kH}},
        {"one row short: inside from the top row", 50, 17, 200, 100, {50, 17, kW, kH}},
        {"box at the top edge", 50, 0, 200, 100, {50, 0, kW, kH}},
        {"ends exactly at the right edge", 140, 40, 200, 100, {140, 22, kW, kH}},
        {"moved left at the right edge", 170, 40, 200, 100, {140, 22, kW, kH}},
        {"box in the last column", 199, 40, 200, 100, {140, 22, kW, kH}},
        {"top-right corner", 199, 0, 200, 100, {140, 0, kW, kH}},
        {"box at the bottom edge", 10, 99, 200, 100, {10, 81, kW, kH}},
        {"inside a low box, moved up to the bottom edge", 10, 15, 200, 30, {10, 12, kW, kH}},
        {"picture narrower than the label", 30, 40, 40, 100, {0, 22, kW, kH}},
        {"picture lower than the label", 50, 5, 200, 10, {50, 0, kW, kH}},
        {"one-pixel picture", 0, 0, 1, 1, {0, 0, kW, kH}},
    };
    for (const PlacementCase& c : cases)
        EXPECT_EQ(place(c.x0, c.y0, kW, kH, c.picture_width, c.picture_height), c.expected) << c.name;
}

TEST(LabelPlacement, StaysInsideEveryPictureItFits) {
    constexpr long kW = 23, kH = 18;
    for (std::uint32_t width : {23u, 24u, 57u})
        for (std::uint32_t height : {18u, 19u, 40u})
            for (std::uint32_t x0 = 0; x0 < width; ++x0)
                for (std::uint32_t y0 = 0; y0 < height; ++y0) {
                    const LabelRect r = place(x0, y0, kW, kH, width, height);
                    ASSERT_TRUE(r.left >= 0 && r.top >= 0 && r.left + r.width <= static_cast<long>(width) &&
                                r.top + r.height <= static_cast<long>(height))
                        << width << "x" << height << " at " << x0 << "," << y0;
                    // Never further from the box than it must be: from x0 unless that runs past the
                    // edge, and touching the outline from above, or starting on its top row.
                    if (x0 + kW <= width)
                        EXPECT_EQ(r.left, static_cast<long>(x0));
                    else
                        EXPECT_EQ(r.left + r.width, static_cast<long>(width));
                    if (static_cast<long>(y0) >= kH) EXPECT_EQ(r.top + r.height, static_cast<long>(y0));
                }
}

}  // namespace
}  // namespace velmora::label_placement
