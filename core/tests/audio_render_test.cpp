// The layers of the audio review pictures: colours, bins, ranges, overlay, window strip, ranges.
#include "results/audio_render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace velmora::audio_render {
namespace {

AudioSegment segment(float start, float end, float confidence) { return {start, end, confidence, {}}; }

Image grey(std::uint32_t w, std::uint32_t h, std::uint8_t g) {
    Image image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, g)};
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    return image;
}

const std::uint8_t* at(const Image& image, std::uint32_t x, std::uint32_t y) {
    return image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
}

TEST(AudioRender, InfernoAnchorsAndInterpolation) {
    auto rgb = [](Colour c) { return std::vector<int>{c.r, c.g, c.b}; };
    EXPECT_EQ(rgb(inferno_color(0.0f)), (std::vector<int>{0, 0, 4}));
    EXPECT_EQ(rgb(inferno_color(0.5f)), (std::vector<int>{188, 55, 84}));
    EXPECT_EQ(rgb(inferno_color(1.0f)), (std::vector<int>{252, 255, 164}));
    EXPECT_EQ(rgb(inferno_color(2.0f)), (std::vector<int>{252, 255, 164}));
    EXPECT_EQ(rgb(inferno_color(std::nanf(""))), (std::vector<int>{252, 255, 164}));
    EXPECT_EQ(rgb(inferno_color(0.125f)), (std::vector<int>{44, 8, 57}));  // halfway: 43.5 -> 44, 8, 57
}

TEST(AudioRender, BinsAndRangesMerge) {
    // Three one-second windows, one bin each: 0.95, 0.2, 0.92 merge into one range 0-3 s.
    auto ranges = detection_ranges({segment(0, 1, 0.95f), segment(1, 2, 0.2f), segment(2, 3, 0.92f)}, 3.0f, 1.0f);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].start_s, 0.0f);
    EXPECT_EQ(ranges[0].end_s, 3.0f);
    EXPECT_EQ(ranges[0].confidence, 0.95f);
    ranges = detection_ranges({segment(0, 1, 0.95f), segment(1, 2, 0.2f), segment(2, 3, 0.2f), segment(3, 4, 0.92f)},
                              4.0f, 1.0f);
    EXPECT_EQ(ranges.size(), 2u);
    // Overlapping windows average per bin; the last bin ends at the duration.
    auto bins = stride_bin_scores({segment(0, 2, 0.4f), segment(1, 2.5f, 0.8f)}, 2.5f, 1.0f);
    ASSERT_EQ(bins.size(), 3u);
    EXPECT_FLOAT_EQ(bins[1].confidence, 0.6f);
    EXPECT_EQ(bins[2].end_s, 2.5f);
    // A stride of 1e-9 s over an hour would be billions of bins: nothing is allocated for it.
    EXPECT_TRUE(stride_bin_scores({segment(0, 1, 1.0f)}, 3600.0f, 1e-9f).empty());
}

TEST(AudioRender, OverlayBlendsFullHeightBands) {
    const Image painted = paint_confidence_overlay(grey(10, 3, 100), {{0.0f, 0.5f, 1.0f}, {0.5f, 1.0f, 0.005f}}, 1.0f,
                                                   OverlayStyle::segments());
    // Columns 0-4 at confidence 1: a = 200 / 255, colour (252, 255, 164); columns 5-9 stay grey.
    const float a = 200.0f / 255.0f;
    for (std::uint32_t y = 0; y < 3; ++y) {
        EXPECT_EQ(at(painted, 0, y)[0], static_cast<int>(a * 252 + (1 - a) * 100));
        EXPECT_EQ(at(painted, 4, y)[1], static_cast<int>(a * 255 + (1 - a) * 100));
        EXPECT_EQ(at(painted, 5, y)[0], 100);
    }
}

TEST(AudioRender, WindowStripGeometry) {
    EXPECT_EQ(window_lanes(3.0f, 1.0f), 3u);
    EXPECT_EQ(window_lanes(1.0f, 1.0f), 1u);
    EXPECT_EQ(window_lanes(1000.0f, 1.0f), 128u);
    EXPECT_EQ(draw_window_strip(grey(10, 5, 100), {}, 1.0f, 3).height, 5u + 11u);
    EXPECT_EQ(draw_window_strip(grey(10, 5, 100), {}, 1.0f, 1).height, 5u + 3u);
    const Image strip =
        draw_window_strip(grey(10, 5, 100), {segment(0, 0.5f, 1.0f), segment(0.5f, 1.0f, 0.0f)}, 1.0f, 2);
    EXPECT_EQ(at(strip, 0, 5)[0], 0);    // the separator row
    EXPECT_EQ(at(strip, 2, 6)[0], 252);  // lane 0, rows 6-7: first window
    EXPECT_EQ(at(strip, 7, 6)[0], 0);    // lane 0 is empty where the second window lies
    EXPECT_EQ(at(strip, 7, 10)[2], 4);   // lane 1, rows 10-11: second window, inferno(0)
}

TEST(AudioRender, RangesDrawEdgesAndABand) {
    const Image drawn = draw_ranges(grey(20, 10, 0), {{0.25f, 0.5f, 1.0f}}, 1.0f);
    const int edge = static_cast<int>(255.0f * 220.0f / 255.0f);
    for (std::uint32_t x : {4u, 5u, 6u, 9u, 10u, 11u}) EXPECT_EQ(at(drawn, x, 0)[1], edge) << x;
    EXPECT_EQ(at(drawn, 7, 0)[1], 0);     // between the edges, above the band
    EXPECT_EQ(at(drawn, 7, 9)[1], edge);  // the band in the bottom 6 rows
    EXPECT_EQ(at(drawn, 7, 3)[1], 0);
}

}  // namespace
}  // namespace velmora::audio_render
