/*
 * Checks how relative boxes become pixel boxes and how the result records print. Conversion
 * multiplies each coordinate by the picture's width or height and rounds to a 64-bit integer,
 * without clamping to the picture. The printed forms use a fixed number of decimals, and results
 * show only the count of the records they contain.
 */
#include "velmora/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora {
namespace {

TEST(Records, PixelCornersRoundHalfAwayFromZeroAndSaturate) {
    struct Case {
        BBox box;
        std::uint32_t width, height;
        PixelBox expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Half a pixel rounds away from zero: 0.0005 of 1000 gives 1, and -0.25 of 10 gives -3. NaN
    // becomes 0, and values beyond the 64-bit range stop at its ends. The last row expects
    // 4294967296 because a float has 24 significant bits and cannot hold 4294967295.
    const Case cases[] = {
        {{0.1f, 0.2f, 0.3f, 0.4f}, 1000, 500, {100, 100, 300, 200}},
        {{0.0005f, 0, 0, 0}, 1000, 1, {1, 0, 0, 0}},
        {{-0.0005f, 0, 0, 0}, 1000, 1, {-1, 0, 0, 0}},
        {{0.5f, 0.5f, 1.0f, 1.0f}, 0, 0, {0, 0, 0, 0}},
        {{1.5f, 2.0f, -0.25f, 0.5f}, 10, 10, {15, 20, -3, 5}},
        {{std::nanf(""), inf, -inf, 1e30f}, 10, 10, {0, max, min, max}},
        {{1.0f, 1.0f, 1.0f, 1.0f}, 4294967295u, 4294967295u, {4294967296, 4294967296, 4294967296, 4294967296}},
    };
    for (const Case& c : cases) {
        PixelBox px = to_pixels(c.box, c.width, c.height);
        EXPECT_EQ(px.x_min, c.expected.x_min);
        EXPECT_EQ(px.y_min, c.expected.y_min);
        EXPECT_EQ(px.x_max, c.expected.x_max);
        EXPECT_EQ(px.y_max, c.expected.y_max);
    }
}

TEST(Records, Representations) {
    BBox box{0.1f, 0.2f, 0.3f, 0.4f};
    EXPECT_EQ(repr(box), "BBox(x_min=0.1000, y_min=0.2000, x_max=0.3000, y_max=0.4000)");
    // The quote inside the label is printed as it is, without escaping.
    Detection det{"it's", 3, 0.87654f, box};
    EXPECT_EQ(repr(det), "Detection(label='it's', confidence=0.8765, bbox=" + repr(box) + ")");
    DetectResult result{"md", {1920, 1080}, 12.5f, {det, det}, ModelType::Detector};
    EXPECT_EQ(repr(result), "DetectResult(model_id='md', image_size=(1920, 1080), detections=2)");
    Classification cls{"deer", 1, 0.5f};
    EXPECT_EQ(repr(cls), "Classification(label='deer', confidence=0.5000)");
    EXPECT_EQ(repr(ClassifyResult{"c", {2, 3}, 1, {cls}}),
              "ClassifyResult(model_id='c', image_size=(2, 3), classifications=1)");
    // An absent classification prints as None without quotes, so it differs from a label with that
    // text.
    EXPECT_EQ(repr(PipelineDetection{det, std::nullopt}), "PipelineDetection(det='it's' 0.8765, cls=None)");
    EXPECT_EQ(repr(PipelineDetection{det, cls}), "PipelineDetection(det='it's' 0.8765, cls='deer' 0.5000)");
    EXPECT_EQ(repr(PipelineResult{"adhoc:a+b", {4, 5}, 1, {}, ModelType::Detector}),
              "PipelineResult(pipeline_id='adhoc:a+b', image_size=(4, 5), detections=0)");
    EXPECT_EQ(repr(AudioClass{7, std::nullopt, 0.25f}), "AudioClass(idx=7, label=None, p=0.2500)");
    EXPECT_EQ(repr(AudioClass{7, "bird", 0.25f}), "AudioClass(idx=7, label='bird', p=0.2500)");
    // As a float, 1.005 lies just below its decimal text and prints as 1.00, while 12.345 further
    // down lies just above and prints as 12.35.
    EXPECT_EQ(repr(AudioSegment{1.005f, 6.0f, 0.9f, {}}), "AudioSegment(start=1.00s, end=6.00s, confidence=0.9000)");
    EXPECT_EQ(repr(AudioResult{"a", 12.345f, 32000, 5, 2.5f, 3, {AudioSegment{}}}),
              "AudioResult(model_id='a', duration=12.35s, stride=2.500s, segments=1)");
    // The flag prints in lower case, unlike Python's False.
    EXPECT_EQ(repr(ModelInfo{"m", "classifier", false, {}, {}, {}, {}}),
              "ModelInfo(id='m', model_type='classifier', default=false)");
}

}  // namespace
}  // namespace velmora
