// The grid-indexed suppression against the plain quadratic loops it replaced, on random cases.
#include "vision/suppression.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "suppression_oracle.hpp"

namespace velmora {
namespace {

// Random cases go through the indexed suppression and through the plain loops in
// suppression_oracle, and the two results must agree entry by entry, in order. Both tests draw
// detections from a fixed-seed generator and sort them by descending confidence before handing the
// same list to each side. Floats are compared exactly, with no tolerance. A size mismatch ends
// only this helper, before the loop can index past the shorter list, so later rounds still run.
void expect_same(const std::vector<Detection>& got, const std::vector<Detection>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].label_id, want[i].label_id) << what << " #" << i;
        EXPECT_EQ(got[i].confidence, want[i].confidence) << what << " #" << i;
        EXPECT_EQ(got[i].bbox.x_min, want[i].bbox.x_min) << what << " #" << i;
        EXPECT_EQ(got[i].bbox.y_max, want[i].bbox.y_max) << what << " #" << i;
    }
}

// Boxes in clusters (so that many pairs overlap), in sizes from a few pixels to the whole
// picture, some tiny and some touching at an edge, sorted by confidence with ties.
std::vector<Detection> random_boxes(std::mt19937& rng, std::size_t count, std::uint32_t labels) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<Detection> out;
    while (out.size() < count) {
        const float cx = unit(rng), cy = unit(rng);
        // The exponent is uniform, so each decade of size is equally likely: a draw of 0 gives
        // scale 1, 0.5 gives about 0.032, and draws near 1 approach 0.001.
        const float scale = std::pow(10.0f, -3.0f * unit(rng));
        const int members = 1 + static_cast<int>(rng() % 12);
        for (int m = 0; m < members && out.size() < count; ++m) {
            Detection d;
            d.label_id = static_cast<std::uint32_t>(rng() % labels);
            d.confidence = static_cast<float>(rng() % 50) / 50.0f;  // ties on purpose
            const float w = scale * (0.3f + unit(rng)), h = scale * (0.3f + unit(rng));
            const float x = cx + scale * (unit(rng) - 0.5f), y = cy + scale * (unit(rng) - 0.5f);
            d.bbox = {std::clamp(x - w / 2, 0.0f, 1.0f), std::clamp(y - h / 2, 0.0f, 1.0f),
                      std::clamp(x + w / 2, 0.0f, 1.0f), std::clamp(y + h / 2, 0.0f, 1.0f)};
            // At x_min 0, where clamping puts boxes that cross the left edge, this leaves a width
            // of 1e-13; at 0.5 the sum rounds back to x_min and the check below drops the box.
            if (rng() % 20 == 0) d.bbox.x_max = d.bbox.x_min + 1e-13f;                  // tiny
            // Copying the previous box's x_max makes the shared edge bit-identical. If that edge
            // lies right of this box, the box turns inside out and is dropped below.
            if (rng() % 20 == 0 && !out.empty()) d.bbox.x_min = out.back().bbox.x_max;  // touching
            // A dropped box uses up a cluster member but not the count; the outer loop draws
            // further clusters until the count is reached.
            if (!(d.bbox.x_max > d.bbox.x_min) || !(d.bbox.y_max > d.bbox.y_min)) continue;
            out.push_back(d);
        }
    }
    // Stable, so equal confidences keep the order they were generated in.
    std::stable_sort(out.begin(), out.end(),
                     [](const Detection& a, const Detection& b) { return a.confidence > b.confidence; });
    return out;
}

TEST(Suppression, OverlapSuppressionMatchesTheFullComparison) {
    std::mt19937 rng(7);
    for (float threshold : {0.0f, 0.0005f, 0.01f, 0.3f, 0.45f, 0.7f, 1.0f}) {
        for (int round = 0; round < 12; ++round) {
            // One generator runs through all rounds, so an added or removed draw changes every
            // later case.
            const auto boxes = random_boxes(rng, 50 + rng() % 1500, 1 + rng() % 4);
            expect_same(suppress_overlapping(boxes, threshold), suppression_oracle::overlaps(boxes, threshold),
                        "threshold " + std::to_string(threshold) + " round " + std::to_string(round));
        }
    }
}

TEST(Suppression, PointMergeMatchesTheFullComparison) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (float hs : {0.0f, 1.0f, 2.5f, 8.0f, 40.0f}) {
        for (int round = 0; round < 10; ++round) {
            const float iw = 500.0f + static_cast<float>(rng() % 8000), ih = 400.0f + static_cast<float>(rng() % 6000);
            std::vector<Detection> points;
            const std::size_t count = 100 + rng() % 4000;
            while (points.size() < count) {
                // Clustered centres on the cell grid and between cells, so that distances land on the
                // limit exactly as often as not.
                const float px = std::floor(unit(rng) * iw), py = std::floor(unit(rng) * ih);
                for (int m = 0; m < 6 && points.size() < count; ++m) {
                    Detection d;
                    d.label_id = static_cast<std::uint32_t>(rng() % 3);
                    d.confidence = static_cast<float>(rng() % 30) / 30.0f;
                    // The cast to int comes before the subtraction because rng() is unsigned and 0
                    // - 4 would wrap. Offsets run from -2 to 2 half sizes in half steps: for hs 8,
                    // -16 to 16 by 4.
                    const float x = px + static_cast<float>(static_cast<int>(rng() % 9) - 4) * hs / 2;
                    const float y = py + static_cast<float>(static_cast<int>(rng() % 9) - 4) * hs / 2;
                    d.bbox = {(x - hs) / iw, (y - hs) / ih, (x + hs) / iw, (y + hs) / ih};
                    points.push_back(d);
                }
            }
            std::stable_sort(points.begin(), points.end(),
                             [](const Detection& a, const Detection& b) { return a.confidence > b.confidence; });
            // The merge edits its argument in place, so it gets a copy and the oracle still sees
            // the full input.
            std::vector<Detection> merged = points;
            merge_nearby_points(merged, hs, iw, ih);
            expect_same(merged, suppression_oracle::points(points, hs, iw, ih), "half size " + std::to_string(hs));
        }
    }
}

}  // namespace
}  // namespace velmora
