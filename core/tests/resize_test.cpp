// The resizer against Pillow's Image.resize(BILINEAR): cases written by
// tests/support/resize_references.py into the directory named by VELMORA_RESIZE_REFERENCES.
#include "vision/resize.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "resize_cases.hpp"

namespace velmora {
namespace {

using resize_cases::Case;

std::vector<Case> load_cases() {
    const char* dir = std::getenv("VELMORA_RESIZE_REFERENCES");
    return dir == nullptr ? std::vector<Case>{} : resize_cases::load(dir);
}

TEST(Resize, MatchesPillowExactly) {
    const std::vector<Case> cases = load_cases();
    ASSERT_GE(cases.size(), 10u) << "set VELMORA_RESIZE_REFERENCES (make test-core does)";
    for (const Case& c : cases) {
        std::vector<std::uint8_t> out(c.expected.size(), 0xAB);
        resize_bilinear({c.source.data(), c.src_w, c.src_h, std::size_t{c.src_w} * 3}, out.data(), c.dst_w, c.dst_h);
        int worst = 0;
        std::size_t differing = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const int d = std::abs(int(out[i]) - int(c.expected[i]));
            worst = std::max(worst, d);
            differing += d != 0;
        }
        // The same integer weights and sums as Pillow: identical pixels, not merely within a level.
        EXPECT_EQ(differing, 0u) << c.name << ": " << differing << " of " << out.size() << " differ, worst by "
                                 << worst;
    }
}

TEST(Resize, HonoursSourceStride) {
    // A 5x3 picture inside rows of 7 pixels gives the same result as the tight picture.
    std::vector<std::uint8_t> tight(5 * 3 * 3), padded(7 * 3 * 3, 0xEE);
    for (std::size_t i = 0; i < tight.size(); ++i) tight[i] = static_cast<std::uint8_t>(i * 37 % 251);
    for (int y = 0; y < 3; ++y) std::memcpy(&padded[y * 21], &tight[y * 15], 15);
    std::vector<std::uint8_t> a(4 * 2 * 3), b(4 * 2 * 3);
    resize_bilinear({tight.data(), 5, 3, 15}, a.data(), 4, 2);
    resize_bilinear({padded.data(), 5, 3, 21}, b.data(), 4, 2);
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace velmora
