/*
 * Checks that pictures are turned as their EXIF Orientation code says, against a slow reference
 * that moves one pixel at a time. The parameterized tests run once per code and go from the inside
 * out: placing single rows, then decoding and drawing with a given code, then loading and
 * streaming a JPEG that carries the tag. Each compares whole pixel buffers and the displayed size.
 * A last test covers codes outside 1 to 8.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "platform/image_codec.hpp"
#include "test_support.hpp"
#include "vision/image_source.hpp"

namespace velmora {
namespace {

// Where the stored picture's first row and first column show, for each EXIF Orientation code (the
// standard's own table of the tag's values); the reference the placement is checked against.
enum class Side { Top, Bottom, Left, Right };
// The two edges fix the whole turn. Code 6 has the first row on the right and the first column at
// the top, which is a quarter turn clockwise.
struct Placement {
    std::uint16_t code;
    Side first_row, first_column;
};
// Codes 1 to 4 keep rows horizontal; 5 to 8 make them columns, so width and height change places.
constexpr Placement kPlacements[] = {
    {1, Side::Top, Side::Left},     {2, Side::Top, Side::Right},   {3, Side::Bottom, Side::Right},
    {4, Side::Bottom, Side::Left},  {5, Side::Left, Side::Top},    {6, Side::Right, Side::Top},
    {7, Side::Right, Side::Bottom}, {8, Side::Left, Side::Bottom},
};

// GoogleTest finds this by its name and argument type, and uses it to show the parameter in
// readable form when a test fails.
void PrintTo(const Placement& p, std::ostream* os) { *os << "orientation " << p.code; }

// The displayed picture of `stored` (w x h, `channels` bytes a pixel), one pixel at a time.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& stored, std::uint32_t w, std::uint32_t h,
                                    std::size_t channels, const Placement& p, std::uint32_t& out_w,
                                    std::uint32_t& out_h) {
    const bool rows_upright = p.first_row == Side::Top || p.first_row == Side::Bottom;
    // A stored 5x3 picture is displayed as 3x5 when its rows become columns.
    out_w = rows_upright ? w : h;
    out_h = rows_upright ? h : w;
    std::vector<std::uint8_t> out(stored.size());
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t dx, dy;
            if (rows_upright) {
                dy = p.first_row == Side::Top ? y : h - 1 - y;
                dx = p.first_column == Side::Left ? x : w - 1 - x;
            } else {
                // Here the stored row picks the output column and the stored column picks the
                // output row. With code 6 and a 5x3 picture, the pixel at x 0, y 0 goes to dx = 3
                // - 1 - 0 = 2, dy = 0, the top-right corner of the 3x5 result.
                dx = p.first_row == Side::Left ? y : h - 1 - y;
                dy = p.first_column == Side::Top ? x : w - 1 - x;
            }
            // The output index uses out_w and the input index w; they differ once the picture is
            // turned on its side.
            std::memcpy(&out[(std::size_t{dy} * out_w + dx) * channels], &stored[(std::size_t{y} * w + x) * channels],
                        channels);
        }
    }
    return out;
}

// Every pixel different, so that a pixel in the wrong place shows.
std::vector<std::uint8_t> numbered(std::uint32_t w, std::uint32_t h, std::size_t channels) {
    std::vector<std::uint8_t> pixels(std::size_t{w} * h * channels);
    // The second term adds one per pixel, so steps between pixels differ from steps between
    // channels. With 3 channels the first pixel is 0, 7, 14 and the second 22, 29, 36. Values wrap
    // at 256.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + i / channels);
    return pixels;
}

std::vector<std::uint8_t> bytes_of(const RgbImage& image) {
    return {image.pixels.data(), image.pixels.data() + image.pixels.size()};
}

// A JPEG of `image` with an EXIF block holding only the Orientation tag (little-endian TIFF).
std::vector<std::uint8_t> jpeg_with_orientation(const image_codec::RgbaImage& image, std::uint16_t code) {
    Result<std::vector<std::uint8_t>> jpeg = image_codec::encode_jpeg(image, 90);
    EXPECT_TRUE(jpeg.has_value());
    const std::uint8_t c0 = static_cast<std::uint8_t>(code & 0xFF), c1 = static_cast<std::uint8_t>(code >> 8);
    // The code fits in the entry's four-byte value field, low byte first and padded with zeros, so
    // no offset or data after the IFD is needed.
    const std::vector<std::uint8_t> tiff = {'I',  'I',  42, 0, 8, 0, 0, 0,                // header, IFD0 at 8
                                            1,    0,                                      // one entry
                                            0x12, 0x01, 3,  0, 1, 0, 0, 0, c0, c1, 0, 0,  // Orientation, SHORT
                                            0,    0,    0,  0};                           // no next IFD
    std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    // The length covers its own two bytes but not the marker: 10 + 26 - 2 = 34, written high byte
    // first as JPEG wants it.
    const std::size_t length = app1.size() - 2;
    app1[2] = static_cast<std::uint8_t>(length >> 8);
    app1[3] = static_cast<std::uint8_t>(length & 0xFF);
    // The EXIF segment goes directly after the two-byte start marker, and the rest of the JPEG
    // follows unchanged.
    std::vector<std::uint8_t> out(jpeg->begin(), jpeg->begin() + 2);  // SOI
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), jpeg->begin() + 2, jpeg->end());
    return out;
}

// Keeps the rows it is given.
class Rows final : public image_codec::RowSink {
   public:
    Status begin(std::uint32_t width, std::uint32_t height) override {
        width_ = width;
        height_ = height;
        return ok();
    }
    // A row comes without a length, so begin must have set width_ first; three bytes a pixel are
    // copied because the pointer is not kept.
    void row(const std::uint8_t* rgb) override { pixels_.insert(pixels_.end(), rgb, rgb + std::size_t{width_} * 3); }
    std::uint32_t width_ = 0, height_ = 0;
    std::vector<std::uint8_t> pixels_;
};

// Holds no state; it only lets the tests below run once for each row of kPlacements.
class OrientationTable : public ::testing::TestWithParam<Placement> {};

TEST_P(OrientationTable, RowsArePlacedWhereTheyShow) {
    const Placement& p = GetParam();
    for (std::size_t channels : {std::size_t{1}, std::size_t{3}, std::size_t{4}}) {
        // Sides of unequal length show a swapped width and height, and the one-pixel-wide and
        // one-pixel-high shapes reach the edges of the index arithmetic.
        for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{5, 3}, {3, 5}, {1, 4}, {4, 1}, {1, 1}}) {
            SCOPED_TRACE("orientation " + std::to_string(p.code) + ", " + std::to_string(w) + "x" + std::to_string(h) +
                         ", " + std::to_string(channels) + " channels");
            const std::vector<std::uint8_t> stored = numbered(w, h, channels);
            std::uint32_t want_w, want_h;
            const std::vector<std::uint8_t> want = reference(stored, w, h, channels, p, want_w, want_h);
            const image_codec::Orientation orientation(p.code, w, h, channels);
            // Only code 1 counts as identity, even for a 1x1 picture that no turn could change.
            EXPECT_EQ(orientation.identity(), p.code == 1);
            ASSERT_EQ(orientation.width(), want_w);
            ASSERT_EQ(orientation.height(), want_h);
            // One buffer for the whole displayed picture: each call places a single stored row,
            // which may land as a column, so the result is complete only after the last row.
            std::vector<std::uint8_t> displayed(stored.size(), 0);
            for (std::uint32_t y = 0; y < h; ++y)
                orientation.place_row(stored.data() + std::size_t{y} * w * channels, y, displayed.data());
            EXPECT_EQ(displayed, want);
        }
    }
}

TEST_P(OrientationTable, DecodedPicturesAndDrawingsAreTurned) {
    const Placement& p = GetParam();
    const std::uint32_t w = 7, h = 4;
    image_codec::RgbaImage rgba{w, h, numbered(w, h, 4)};
    // Starts at the first alpha byte and steps over one pixel at a time.
    for (std::size_t i = 3; i < rgba.pixels.size(); i += 4) rgba.pixels[i] = 255;  // opaque: PNG keeps RGB exactly
    Result<std::vector<std::uint8_t>> png = image_codec::encode_png(rgba);
    ASSERT_TRUE(png.has_value());
    // Decoded without a code, this is the picture as stored, and the reference is built from it so
    // that the comparison below depends on the turn alone.
    Result<RgbImage> stored = image_codec::decode(png->data(), png->size());
    ASSERT_TRUE(stored.has_value());
    std::uint32_t want_w, want_h;
    const std::vector<std::uint8_t> want = reference(bytes_of(*stored), w, h, 3, p, want_w, want_h);

    Result<RgbImage> displayed = image_codec::decode_oriented(png->data(), png->size(), p.code);
    ASSERT_TRUE(displayed.has_value());
    EXPECT_EQ(displayed->width, want_w);
    EXPECT_EQ(displayed->height, want_h);
    EXPECT_EQ(bytes_of(*displayed), want);

    // The same turn on a four-channel picture, where alpha has to move along with its pixel.
    const image_codec::RgbaImage drawn = image_codec::oriented(rgba, p.code);
    std::uint32_t drawn_w, drawn_h;
    EXPECT_EQ(drawn.pixels, reference(rgba.pixels, w, h, 4, p, drawn_w, drawn_h));
    EXPECT_EQ(drawn.width, drawn_w);
    EXPECT_EQ(drawn.height, drawn_h);
}

// The tag read from the picture's own bytes, whole and streamed; ignored unless asked for.
TEST_P(OrientationTable, SourcesApplyTheTagOnlyWhenAsked) {
    const Placement& p = GetParam();
    const std::uint32_t w = 24, h = 16;
    image_codec::RgbaImage rgba{w, h, numbered(w, h, 4)};
    const std::vector<std::uint8_t> jpeg = jpeg_with_orientation(rgba, p.code);
    ImageSource source = ImageSource::from_encoded({jpeg.data(), jpeg.size()});
    // JPEG is lossy, so the decoded picture, not the original pixels, must serve as the reference.
    // The source is still at its default here, and the width check would catch a quarter turn: 16
    // instead of 24.
    Result<RgbImage> stored = load_image(source);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->width, w);
    std::uint32_t want_w, want_h;
    const std::vector<std::uint8_t> want = reference(bytes_of(*stored), w, h, 3, p, want_w, want_h);

    // The only change to the source, so any difference from the first load comes from this
    // setting.
    source.orientation = ExifOrientation::Apply;
    Result<RgbImage> displayed = load_image(source);
    ASSERT_TRUE(displayed.has_value());
    EXPECT_EQ(displayed->width, want_w);
    EXPECT_EQ(displayed->height, want_h);
    EXPECT_EQ(bytes_of(*displayed), want);
    Rows rows;
    // Streaming must announce the displayed size and deliver rows in display order, giving the
    // same bytes as the picture loaded whole.
    ASSERT_TRUE(stream_rows(source, rows).has_value());
    EXPECT_EQ(rows.width_, want_w);
    EXPECT_EQ(rows.height_, want_h);
    EXPECT_EQ(rows.pixels_, want);
}

INSTANTIATE_TEST_SUITE_P(ExifOrientations, OrientationTable, ::testing::ValuesIn(kPlacements),
                         [](const ::testing::TestParamInfo<Placement>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them unique, which the distinct codes ensure.
                             return "code_" + std::to_string(info.param.code);
                         });

TEST(Orientation, CodesOutsideTheTagsRangeKeepThePictureAsStored) {
    // 0 and 9 lie just outside the valid range, and 65535 is the largest value the 16-bit tag can
    // hold.
    for (std::uint16_t code : {0, 9, 255, 65535}) {
        const image_codec::Orientation orientation(code, 5, 3, 3);
        EXPECT_TRUE(orientation.identity()) << code;
        EXPECT_EQ(orientation.width(), 5u);
        EXPECT_EQ(orientation.height(), 3u);
    }
}

}  // namespace
}  // namespace velmora
