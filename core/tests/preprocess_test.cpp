/*
 * Feeds small one-colour pictures and raw byte buffers through the image loader and preprocessor,
 * then checks the reported geometry, single tensor values, or the exact error kind and text. The
 * helpers build a picture and a configuration, and read the result back by plane, row and column.
 * One colour is enough because scaling cannot change it, so a tensor value tells whether a
 * position holds picture or border. The tests share no state, and each builds its own inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_support.hpp"
#include "vision/image_preprocess.hpp"

namespace velmora {
namespace {

using testing::expect_error;

// Pixels are packed three bytes each with no row padding. The count is widened to size_t before
// multiplying, so large sizes do not wrap in 32 bits.
RgbImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbImage image = RgbImage::allocate(w, h);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        image.pixels.data()[3 * i] = r;
        image.pixels.data()[3 * i + 1] = g;
        image.pixels.data()[3 * i + 2] = b;
    }
    return image;
}

// Normalisation and channel order keep their defaults, for which the tests below expect plane 0 to
// hold red divided by 255.
ImagePreprocessConfig letterbox(std::uint32_t w, std::uint32_t h, float pad = 0.5f) {
    ImagePreprocessConfig c;
    c.method = Preprocessing::Method::Letterbox;
    c.input_width = w;
    c.input_height = h;
    c.pad_value = pad;
    return c;
}

// The tensor is planar: a whole plane, row by row, then the next. With a 4x4 input, plane 2, row
// 3, column 3 is (2 * 4 + 3) * 4 + 3 = 47, the last of 48 floats. The indices must be in range, as
// nothing here checks them.
float at(const PreprocessedImage& p, const ImagePreprocessConfig& c, int plane, std::uint32_t y, std::uint32_t x) {
    return p.tensor.as<float>()[(static_cast<std::size_t>(plane) * c.input_height + y) * c.input_width + x];
}

// Rows of the tensor that hold the pad value across their whole width, in plane 0.
std::vector<std::uint32_t> border_rows(const PreprocessedImage& p, const ImagePreprocessConfig& c) {
    // The comparison is exact, so this works only when the picture's own value in plane 0 differs
    // from the pad value; otherwise picture rows would count as border.
    std::vector<std::uint32_t> rows;
    for (std::uint32_t y = 0; y < c.input_height; ++y) {
        bool all_pad = true;
        for (std::uint32_t x = 0; x < c.input_width && all_pad; ++x) all_pad = at(p, c, 0, y, x) == c.pad_value;
        if (all_pad) rows.push_back(y);
    }
    return rows;
}

TEST(Letterbox, GeometryOfTheCommonCases) {
    struct Case {
        std::uint32_t w, h, W, H;
        float scale, pad_x, pad_y;
        std::uint32_t border_above, border_below;
    };
    // In the first case the scale is min(1280/1920, 1280/1080) = 2/3, giving 1280x720 and 560
    // spare rows, 280 on each side. In the second, 159 rows are spare: the metadata keeps the
    // exact half, 79.5, while the pixels start at row 80, leaving 79 below.
    const Case cases[] = {
        {1920, 1080, 1280, 1280, 2.0f / 3.0f, 0.0f, 280.0f, 280, 280},
        {640, 481, 640, 640, 1.0f, 0.0f, 79.5f, 80, 79},
        {640, 640, 320, 320, 0.5f, 0.0f, 0.0f, 0, 0},
    };
    for (const Case& c : cases) {
        const ImagePreprocessConfig config = letterbox(c.W, c.H);
        auto result = preprocess_image(ImageSource::from_decoded(solid(c.w, c.h, 255, 255, 255)), config);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->meta.orig_width, c.w);
        EXPECT_EQ(result->meta.orig_height, c.h);
        EXPECT_FLOAT_EQ(result->meta.scale, c.scale);
        EXPECT_EQ(result->meta.pad_x, c.pad_x);
        EXPECT_EQ(result->meta.pad_y, c.pad_y);
        const auto rows = border_rows(*result, config);
        // Must stop the test on a mismatch, since the loops below index rows by these counts.
        ASSERT_EQ(rows.size(), c.border_above + c.border_below) << c.w << "x" << c.h;
        for (std::uint32_t i = 0; i < c.border_above; ++i) EXPECT_EQ(rows[i], i);
        for (std::uint32_t i = 0; i < c.border_below; ++i)
            EXPECT_EQ(rows[c.border_above + i], c.H - c.border_below + i);
        EXPECT_EQ(at(*result, config, 0, c.border_above, 0), 1.0f);  // white, unit-normalised
    }
}

TEST(Letterbox, OddHorizontalRemainderLeavesTheExtraColumnOnTheRight) {
    // A pad of -1 lies outside the 0 to 1 range of normalised pixels, so border cannot be confused
    // with the black picture's 0.
    const ImagePreprocessConfig config = letterbox(8, 8, -1.0f);
    auto result =
        preprocess_image(ImageSource::from_decoded(solid(8, 3, 0, 0, 0)), config);  // 8x3 -> 8x3, pad_y 2.5 -> top 3
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->meta.pad_y, 2.5f);
    EXPECT_EQ(at(*result, config, 0, 2, 0), -1.0f);
    EXPECT_EQ(at(*result, config, 0, 3, 0), 0.0f);
    EXPECT_EQ(at(*result, config, 0, 5, 0), 0.0f);
    EXPECT_EQ(at(*result, config, 0, 6, 0), -1.0f);

    // Horizontally the half rounds down, unlike the vertical one above: the picture fills columns
    // 2 to 4, with two border columns on the left and three on the right.
    auto narrow = preprocess_image(ImageSource::from_decoded(solid(3, 8, 0, 0, 0)), config);  // pad_x 2.5 -> left 2
    ASSERT_TRUE(narrow.has_value());
    EXPECT_EQ(at(*narrow, config, 1, 0, 1), -1.0f);
    EXPECT_EQ(at(*narrow, config, 1, 0, 2), 0.0f);
    EXPECT_EQ(at(*narrow, config, 1, 0, 4), 0.0f);
    EXPECT_EQ(at(*narrow, config, 1, 0, 5), -1.0f);
}

// The scale is 640/5000 = 0.128, so the width would round to zero columns. One is kept, leaving
// 639 spare: the picture sits in column 319 and the border resumes at 320.
TEST(Letterbox, ThinPictureKeepsAtLeastOneColumn) {
    const ImagePreprocessConfig config = letterbox(640, 640);
    auto result = preprocess_image(ImageSource::from_decoded(solid(1, 5000, 10, 20, 30)), config);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->meta.pad_x, 319.5f);
    EXPECT_FLOAT_EQ(at(*result, config, 0, 100, 319), 10.0f / 255.0f);
    EXPECT_EQ(at(*result, config, 0, 100, 320), config.pad_value);
}

// The 4x2 picture fills rows 1 and 2. The pad value is written without normalisation, so row 0
// stays 0, while black becomes (0 - 0.485) / 0.229 = -2.1179 in the red plane.
TEST(Normalisation, ImagenetBorderStaysRawAndChannelsKeepTheirOwnStatistics) {
    ImagePreprocessConfig config = letterbox(4, 4, 0.0f);
    config.normalization = Normalization::Imagenet;
    auto result = preprocess_image(ImageSource::from_decoded(solid(4, 2, 0, 0, 0)), config);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(at(*result, config, 0, 0, 0), 0.0f);
    EXPECT_NEAR(at(*result, config, 0, 1, 0), -2.1179f, 1e-4);
    EXPECT_NEAR(at(*result, config, 1, 1, 0), -2.0357f, 1e-4);
    EXPECT_NEAR(at(*result, config, 2, 1, 0), -1.8044f, 1e-4);

    // The statistics must move with their channel when the order is swapped. Blue 51 is 0.2 after
    // division by 255, and the 4x4 picture leaves no border.
    config.channel_order = ChannelOrder::Bgr;
    auto bgr = preprocess_image(ImageSource::from_decoded(solid(4, 4, 255, 0, 51)), config);
    ASSERT_TRUE(bgr.has_value());
    EXPECT_FLOAT_EQ(at(*bgr, config, 0, 0, 0), (0.2f - 0.406f) / 0.225f);  // plane 0: blue, blue statistics
    EXPECT_FLOAT_EQ(at(*bgr, config, 2, 0, 0), (1.0f - 0.485f) / 0.229f);

    // Without normalisation the tensor holds the byte values themselves, not fractions of 255.
    config.normalization = Normalization::None;
    config.channel_order = ChannelOrder::Rgb;
    auto raw = preprocess_image(ImageSource::from_decoded(solid(4, 4, 7, 8, 9)), config);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(at(*raw, config, 2, 3, 3), 9.0f);
}

// Each axis is stretched on its own, so no single scale exists and the metadata reports 1 with no
// padding. Letterboxing this tall picture would have left the bottom right corner as border.
TEST(Resize, MetadataIsTheIdentity) {
    ImagePreprocessConfig config = letterbox(32, 16);
    config.method = Preprocessing::Method::Resize;
    auto result = preprocess_image(ImageSource::from_decoded(solid(100, 300, 255, 0, 0)), config);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->meta.scale, 1.0f);
    EXPECT_EQ(result->meta.pad_x, 0.0f);
    EXPECT_EQ(result->meta.pad_y, 0.0f);
    EXPECT_EQ(at(*result, config, 0, 15, 31), 1.0f);  // no border anywhere
}

TEST(Preprocess, RefusalsAndRawSources) {
    ImagePreprocessConfig audio = letterbox(4, 4);
    audio.method = Preprocessing::Method::RawAudio;
    const std::uint8_t pixels[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The length is passed apart from the array so that a case can claim fewer bytes than exist;
    // it must not exceed 16.
    const auto raw = [&](std::uint32_t w, std::uint32_t h, std::uint32_t stride, RawPixelFormat f, std::size_t len) {
        return ImageSource::from_raw({pixels, len, w, h, stride, f});
    };
    expect_error(preprocess_image(raw(1, 1, 3, RawPixelFormat::Rgb8, 3), audio), ErrorKind::InvalidManifest,
                 "Invalid manifest: raw_audio preprocessing cannot be used with image preprocess()");
    expect_error(load_image(raw(2, 1, 7, RawPixelFormat::Rgba8, 16)), ErrorKind::InvalidStride,
                 "Invalid stride: stride (7) must be >= width (2) * bytes_per_pixel (4)");
    expect_error(load_image(raw(2, 2, 8, RawPixelFormat::Bgra8, 15)), ErrorKind::ImageDecode,
                 "Failed to decode image: Raw buffer too small: got 15 bytes, expected at least 16 (2x2 stride=8)");
    // The width times 4 is exactly 2^32, which would wrap to 0 in 32 bits and let any stride pass.
    // The largest 32-bit stride is still one byte short.
    expect_error(load_image(raw(0x40000000, 1, 0xFFFFFFFF, RawPixelFormat::Rgba8, 16)), ErrorKind::InvalidStride,
                 "Invalid stride: stride (4294967295) must be >= width (1073741824) * bytes_per_pixel (4)");
    expect_error(preprocess_image(raw(0, 3, 0, RawPixelFormat::Rgb8, 0), letterbox(4, 4)), ErrorKind::ImageDecode,
                 "Failed to decode image: Image has zero width or height");

    // Blue and red trade places and the fourth byte is dropped: 1, 2, 3, 4 becomes 3, 2, 1.
    auto bgra = load_image(raw(2, 2, 8, RawPixelFormat::Bgra8, 16));
    ASSERT_TRUE(bgra.has_value());
    const std::vector<std::uint8_t> expected_bgra = {3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13};
    EXPECT_EQ(std::vector<std::uint8_t>(bgra->pixels.data(), bgra->pixels.data() + 12), expected_bgra);
    // Byte 7 ends the first row as padding, so the second row starts at 8 and its first pixel
    // reads 10, 9, 8.
    auto bgr = load_image(raw(2, 2, 7, RawPixelFormat::Bgr8, 14));  // one byte of row padding
    ASSERT_TRUE(bgr.has_value());
    const std::vector<std::uint8_t> expected_bgr = {3, 2, 1, 6, 5, 4, 10, 9, 8, 13, 12, 11};
    EXPECT_EQ(std::vector<std::uint8_t>(bgr->pixels.data(), bgr->pixels.data() + 12), expected_bgr);
}

// A missing path has its own error kind, while a path that exists but holds no picture is a
// decoding failure, whatever its extension says.
TEST(Preprocess, FilesThatAreNotPictures) {
    testing::TempDir dir;
    expect_error(load_image(ImageSource::from_path(dir.path() / "absent.jpg")), ErrorKind::ImageNotFound,
                 "Image file not found: " + (dir.path() / "absent.jpg").string());
    expect_error(load_image(ImageSource::from_path(dir.write("notes.jpg", "just text"))), ErrorKind::ImageDecode,
                 "Failed to decode image: The image format could not be determined");
    std::filesystem::create_directory(dir.path() / "folder.jpg");
    expect_error(load_image(ImageSource::from_path(dir.path() / "folder.jpg")), ErrorKind::ImageDecode,
                 "Failed to decode image: not a regular file (it is a folder)");
}

}  // namespace
}  // namespace velmora
