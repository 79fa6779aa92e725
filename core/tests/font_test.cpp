// The label font's measure against its own drawing: the text's width is where its ink ends, for
// characters the font has and for one it lacks (drawn as its glyph 0).
#include "platform/font.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace velmora::font {
namespace {

struct Ink {
    long left = 1L << 30, right = -(1L << 30);  // columns, inclusive
};

Ink ink_of(const std::string& text, float x) {
    Ink ink;
    draw_text(text, x, 30.0f, 14.0f, [&](long column, long, float coverage) {
        if (coverage <= 0.0f) return;
        ink.left = std::min(ink.left, column), ink.right = std::max(ink.right, column);
    });
    return ink;
}

TEST(Font, TextWidthIsWhereTheInkEnds) {
    for (const char* text : {"animal 0.93", "person 1.00", "Odocoileus virginianus 0.47", "W 0.10", "j 0.01",
                             "\xC3\x89lan 0.50", "\xE8\x9B\x87 0.93"}) {
        const float width = text_width(text, 14.0f);
        for (float x : {10.0f, 10.25f, 10.5f}) {
            const Ink ink = ink_of(text, x);
            // The last glyph (a digit) ends within a pixel or so of the pen's end, and no glyph
            // reaches further left than a pixel before the pen's start.
            EXPECT_LE(ink.right, static_cast<long>(std::ceil(x + width)) + 1) << text << " at " << x;
            EXPECT_GE(ink.right, static_cast<long>(std::floor(x + width)) - 2) << text << " at " << x;
            EXPECT_GE(ink.left, static_cast<long>(std::floor(x)) - 1) << text << " at " << x;
        }
    }
}

}  // namespace
}  // namespace velmora::font
