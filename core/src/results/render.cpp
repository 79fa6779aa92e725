// Results drawn onto their pictures: outlined boxes growing inward from the clamped edges, or discs
// for point detectors, coloured by label, with optional labels (plain text, or on a filled
// rectangle for review); encoded as JPEG or PNG by the path's extension.
#include "velmora/render.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/files.hpp"
#include "platform/font.hpp"
#include "platform/image_codec.hpp"
#include "results/label_placement.hpp"
#include "velmora/number_text.hpp"
#include "vision/exif_reader.hpp"
#include "vision/resize.hpp"

namespace velmora {
namespace {

// Draws labelled marks onto decoded pictures and encodes the outcome. `viz_marks` reduces a result
// to labels, confidences and boxes given as fractions of the picture, so the same marks fit a
// picture of any size. `render_item` draws them at full size, while `render_thumbnail` scales
// first and draws afterwards, which keeps lines and text at their pixel size. Both go through
// `draw_marks`, which turns fractions into pixels and paints through a `Canvas` that ignores
// positions outside the picture. The `render_review` overloads are `render_item` with filled
// labels.
constexpr std::uint32_t kOutlineWidth = 2;
// The disc spans 9 pixels: the centre and 4 on each side.
constexpr int kDotRadius = 4;
constexpr float kFontHeight = 14.0f;
constexpr long kLabelPadding = 2;  // pixels between a review label's text and its rectangle's sides

struct Colour {
    std::uint8_t r, g, b;
};

// Labels are compared without regard to ASCII case. Any other label, such as a species name from a
// classifier, is drawn in yellow.
Colour colour_of(const std::string& label) {
    std::string l = label;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "animal") return {0, 255, 0};
    if (l == "person" || l == "human") return {255, 0, 0};
    if (l == "vehicle" || l == "car") return {0, 0, 255};
    return {255, 255, 0};
}

// Black on light colours (green, yellow), white on dark ones (red, blue): Rec. 601 luma against
// the middle of its range.
Colour text_colour_on(Colour c) {
    // Kept in integers by scaling with 1000. Green gives 587 x 255 = 149685, above 128000, so its
    // text is black; red gives 76245 and blue 29070, so theirs is white.
    const int luma_x1000 = 299 * c.r + 587 * c.g + 114 * c.b;
    return luma_x1000 >= 128 * 1000 ? Colour{0, 0, 0} : Colour{255, 255, 255};
}

// Writes pixels into a picture that it refers to but does not own, so the picture must outlive it.
// Coordinates are signed, which lets a drawing routine pass positions left of or above the picture
// and leave the clipping to `set` and `blend`.
class Canvas {
   public:
    explicit Canvas(image_codec::RgbaImage& image) : image_(image) {}
    std::uint32_t width() const { return image_.width; }
    std::uint32_t height() const { return image_.height; }
    void set(long x, long y, Colour c) {
        if (x < 0 || y < 0 || x >= static_cast<long>(width()) || y >= static_cast<long>(height())) return;
        std::uint8_t* p = pixel(x, y);
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
    // Mixes the colour with what is already there, for the soft edges of glyphs. The sign of the
    // coverage is ignored and its size is capped at 1.
    void blend(long x, long y, Colour c, float coverage) {
        if (x < 0 || y < 0 || x >= static_cast<long>(width()) || y >= static_cast<long>(height())) return;
        const float a = std::min(std::fabs(coverage), 1.0f);
        std::uint8_t* p = pixel(x, y);
        const std::uint8_t channels[3] = {c.r, c.g, c.b};
        for (int k = 0; k < 3; ++k) {
            // Half coverage of 255 over 0 gives 127.5, which rounds to 128.
            const float v = std::round(static_cast<float>(channels[k]) * a + static_cast<float>(p[k]) * (1.0f - a));
            p[k] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
        }
        p[3] = 255;
    }

   private:
    // Does no bounds check, so `set` and `blend` test the position first. The offset is computed
    // in `size_t`, since four bytes a pixel can exceed 32 bits on a very large picture.
    std::uint8_t* pixel(long x, long y) {
        return image_.pixels.data() + (static_cast<std::size_t>(y) * width() + static_cast<std::size_t>(x)) * 4;
    }
    image_codec::RgbaImage& image_;
};

// The result runs from 0 to `size` inclusive: 0.5 of 101 gives 51, and 1.0 gives `size`, one past
// the last pixel. Drawing code has to bring that back inside.
std::uint32_t pixel_edge(float fraction, std::uint32_t size) {
    const float v = std::round(fraction * static_cast<float>(size));  // fraction is clamped to [0, 1]
    return static_cast<std::uint32_t>(v);
}

// Needs a picture of at least one pixel each way, because `W - 1` and `H - 1` are unsigned.
void draw_box(Canvas& canvas, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, Colour c) {
    const std::uint32_t W = canvas.width(), H = canvas.height();
    const std::uint32_t x0c = std::min(W - 1, x0), y0c = std::min(H - 1, y0);
    const std::uint32_t x1c = std::min(W - 1, x1), y1c = std::min(H - 1, y1);
    // Each pass moves one pixel inward from both sides: a box from row 10 to row 50 gets rows 10
    // and 50, then 11 and 49. The outline thus does not grow past the box.
    for (std::uint32_t k = 0; k < kOutlineWidth; ++k) {
        // A box whose right edge lies left of its left edge gets no horizontal lines; the test on
        // `y1` below does the same for the vertical ones.
        if (x1 >= x0c) {
            for (std::uint32_t x = x0c; x <= x1c; ++x) {
                canvas.set(x, static_cast<long>(y0c) + k, c);
                // The guard skips a line that would land above row 0, as when the box ends on row
                // 0 and `k` is 1.
                if (y1c >= k) canvas.set(x, static_cast<long>(y1c) - k, c);
            }
        }
        if (y1 >= y0c) {
            for (std::uint32_t y = y0c; y <= y1c; ++y) {
                canvas.set(static_cast<long>(x0c) + k, y, c);
                if (x1c >= k) canvas.set(static_cast<long>(x1c) - k, y, c);
            }
        }
    }
}

// The disc sits on the middle of the box and its size does not follow the box. Halves are cut off,
// so columns 10 and 15 give 12; `Canvas` clips a disc near the border.
void draw_dot(Canvas& canvas, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, Colour c) {
    const long cx = (static_cast<long>(x0) + x1) / 2, cy = (static_cast<long>(y0) + y1) / 2;
    for (int dy = -kDotRadius; dy <= kDotRadius; ++dy)
        for (int dx = -kDotRadius; dx <= kDotRadius; ++dx)
            if (dx * dx + dy * dy <= kDotRadius * kDotRadius) canvas.set(cx + dx, cy + dy, c);
}

// Two decimals, as in "fox 0.87".
std::string label_text(const VizMark& mark) {
    return mark.label + " " + number_text::fixed(static_cast<double>(mark.confidence), 2);
}

// Plain text in the mark's colour, without a background. It may run past the right edge, where
// `blend` drops the pixels.
void draw_label(Canvas& canvas, const VizMark& mark, std::uint32_t x0, std::uint32_t y0, Colour c) {
    const std::string text = label_text(mark);
    const float ascent = font::ascent(kFontHeight);
    const float above = static_cast<float>(y0) - 2.0f;
    // The text goes above the box when its ascent fits there, else inside it. With an ascent of
    // 11, a box at row 20 puts the baseline at 18; at row 5 there are just 3 pixels above, so the
    // baseline becomes 5 + 11 + 2 = 18.
    const float baseline = above >= ascent ? above : static_cast<float>(y0) + ascent + 2.0f;
    font::draw_text(text, static_cast<float>(x0), baseline, kFontHeight,
                    [&](long x, long y, float coverage) { canvas.blend(x, y, c, coverage); });
}

// The label on a rectangle of the box's colour, placed by label_placement::place from the outline's
// top-left pixel (x0c, y0c). The text is clipped to the rectangle, so nothing of the label lands
// outside it, nor outside the picture.
void draw_review_label(Canvas& canvas, const VizMark& mark, std::uint32_t x0c, std::uint32_t y0c, Colour c) {
    const std::string text = label_text(mark);
    // Rounded up, so that a last, partly covered column of the text still has its place in the
    // rectangle.
    const long text_width = static_cast<long>(std::ceil(font::text_width(text, kFontHeight)));
    const long text_height = static_cast<long>(std::ceil(kFontHeight));  // descender to ascender
    // Padding counts on both sides: text 40 wide and 14 high asks for a rectangle of 44 by 18.
    const label_placement::LabelRect rect = label_placement::place(
        x0c, y0c, text_width + 2 * kLabelPadding, text_height + 2 * kLabelPadding, canvas.width(), canvas.height());
    const long right = rect.left + rect.width, bottom = rect.top + rect.height;  // exclusive
    for (long y = rect.top; y < bottom; ++y)
        for (long x = rect.left; x < right; ++x) canvas.set(x, y, c);
    // A whole-pixel baseline keeps the glyphs' horizontal stems sharp.
    const float baseline = std::round(static_cast<float>(rect.top + kLabelPadding) + font::ascent(kFontHeight));
    const Colour ink = text_colour_on(c);
    font::draw_text(text, static_cast<float>(rect.left + kLabelPadding), baseline, kFontHeight,
                    [&](long x, long y, float coverage) {
                        if (x >= rect.left && x < right && y >= rect.top && y < bottom)
                            canvas.blend(x, y, ink, coverage);
                    });
}

// Looks at the last extension, in either case, so "A.JPG" counts as JPEG. Anything else, a name
// without an extension included, is encoded as PNG.
bool jpeg_by_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext == ".jpg" || ext == ".jpeg";
}

constexpr std::uint64_t kMaxPictureFileBytes = 1ull << 30;

}  // namespace

// The order of the detections is kept, and marks are painted in that order, so a later one covers
// an earlier one where they overlap.
std::vector<VizMark> viz_marks(const DetectResult& result) {
    std::vector<VizMark> marks;
    for (const Detection& d : result.detections) marks.push_back({d.label, d.bbox, d.confidence});
    return marks;
}

// Shows the first classification in the list and no other. Its box is the whole picture, so the
// outline runs along the picture's border. An empty list gives no marks.
std::vector<VizMark> viz_marks(const ClassifyResult& result) {
    if (result.classifications.empty()) return {};
    const Classification& top = result.classifications.front();
    return {{top.label, BBox{0.0f, 0.0f, 1.0f, 1.0f}, top.confidence}};
}

// The label is the classifier's when there is one, but the confidence shown is the detector's: a
// fox found with 0.90 reads "fox 0.90" whatever the classifier's own score.
std::vector<VizMark> viz_marks(const PipelineResult& result) {
    std::vector<VizMark> marks;
    for (const PipelineDetection& p : result.detections)
        marks.push_back(
            {p.classification ? p.classification->label : p.detection.label, p.detection.bbox, p.detection.confidence});
    return marks;
}

VizStyle viz_style(ModelType type) { return type == ModelType::OverheadDetector ? VizStyle::Dots : VizStyle::Boxes; }

namespace {

// The picture read and decoded, turned as its EXIF Orientation shows it when asked.
Result<std::vector<std::uint8_t>> picture_bytes(const std::filesystem::path& path) {
    std::vector<std::uint8_t> bytes;
    // `read_file` asks for the buffer through the callback once it has a size, so the vector is
    // allocated to fit.
    auto read = files::read_file(path, kMaxPictureFileBytes, [&](std::size_t size) {
        bytes.resize(size);
        return bytes.data();
    });
    if (!read) {
        // The file's existence is looked up after the read has failed, just to choose the error: a
        // missing file is reported as such, any other failure as a decoding error with its
        // message.
        if (!files::exists(path)) return fail(EngineError::image_not_found(path.string()));
        return fail(EngineError::image_decode(read.error().message()));
    }
    // The buffer is cut to the count actually read, so the decoder sees no unread bytes at its
    // end.
    bytes.resize(*read);
    return bytes;
}

// The orientation is read from the encoded bytes, because the decoded pixels do not carry it.
// Without one the value is 1, which in EXIF means upright.
Result<image_codec::RgbaImage> load_picture(const std::filesystem::path& path, ExifOrientation exif_orientation) {
    VELMORA_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, picture_bytes(path));
    VELMORA_ASSIGN_OR_RETURN(image_codec::RgbaImage image, image_codec::decode_rgba(bytes.data(), bytes.size()));
    if (exif_orientation == ExifOrientation::Apply)
        image = image_codec::oriented(std::move(image),
                                      read_capture_metadata(bytes.data(), bytes.size()).orientation.value_or(1));
    return image;
}

void draw_marks(image_codec::RgbaImage& image, const std::vector<VizMark>& marks, bool show_labels, VizStyle style,
                LabelStyle label_style) {
    Canvas canvas(image);
    const std::uint32_t W = image.width, H = image.height;
    for (const VizMark& mark : marks) {
        const BBox& b = mark.bbox;
        // A mark with NaN or infinity in its box is skipped. Clamping does not remove NaN, and
        // converting it to an integer is undefined.
        if (!std::isfinite(b.x_min) || !std::isfinite(b.y_min) || !std::isfinite(b.x_max) || !std::isfinite(b.y_max))
            continue;
        // Boxes may reach past the picture: -0.1 becomes 0 and 1.2 becomes the full width. A box
        // that starts at the far edge gives `x0` equal to `W`, one past the last column.
        const std::uint32_t x0 = pixel_edge(std::clamp(b.x_min, 0.0f, 1.0f), W);
        const std::uint32_t y0 = pixel_edge(std::clamp(b.y_min, 0.0f, 1.0f), H);
        const std::uint32_t x1 = pixel_edge(std::clamp(b.x_max, 0.0f, 1.0f), W);
        const std::uint32_t y1 = pixel_edge(std::clamp(b.y_max, 0.0f, 1.0f), H);
        const Colour c = colour_of(mark.label);
        // Dots carry no label, even when `show_labels` is set.
        if (style == VizStyle::Dots) {
            draw_dot(canvas, x0, y0, x1, y1, c);
            continue;
        }
        draw_box(canvas, x0, y0, x1, y1, c);
        if (!show_labels) continue;
        switch (label_style) {
            case LabelStyle::Plain:
                draw_label(canvas, mark, x0, y0, c);
                break;
            case LabelStyle::Review:
                // `label_placement::place` needs a column and row inside the picture, so an `x0`
                // equal to `W` is brought back to the last column.
                draw_review_label(canvas, mark, std::min(W - 1, x0), std::min(H - 1, y0), c);
                break;
        }
    }
}

}  // namespace

// Draws on the picture at its full size. Failure to read, decode or encode is returned to the
// caller as the error.
Result<RenderedPicture> render_item(const std::filesystem::path& path, const std::vector<VizMark>& marks,
                                    bool show_labels, VizStyle style, LabelStyle label_style,
                                    ExifOrientation exif_orientation) {
    VELMORA_ASSIGN_OR_RETURN(image_codec::RgbaImage image, load_picture(path, exif_orientation));
    draw_marks(image, marks, show_labels, style, label_style);
    RenderedPicture rendered;
    // The source's extension decides the output format, and `rendered.jpeg` tells the caller which
    // it was, for instance to name the file.
    rendered.jpeg = jpeg_by_extension(path);
    if (rendered.jpeg) {
        VELMORA_ASSIGN_OR_RETURN(rendered.bytes, image_codec::encode_jpeg(image, 75));
    } else {
        VELMORA_ASSIGN_OR_RETURN(rendered.bytes, image_codec::encode_png(image));
    }
    return rendered;
}

namespace {

// Decoded rows go straight into the resizer, so that a whole picture is scaled down without ever
// being held at full size (a fresh 12 MP buffer costs more in page faults than its decoding). The
// small picture is turned afterwards: turning keeps the longer side, so the scale is the same.
class ScaledSink : public image_codec::RowSink {
   public:
    // The orientation is stored for `take`, since rows arrive as they lie in the file. The order
    // of use is `begin`, the rows, then `take`.
    ScaledSink(std::uint32_t max_side, std::uint16_t orientation) : max_side_(max_side), orientation_(orientation) {}

    Status begin(std::uint32_t width, std::uint32_t height) override {
        // Capped at 1, so a small picture is not enlarged. A picture of 4000 by 3000 with a
        // longest side of 320 gets the scale 0.08 and becomes 320 by 240.
        const double scale = std::min(1.0, static_cast<double>(max_side_) / std::max(width, height));
        // At least 1 pixel remains each way: 3 pixels at a scale of 0.02 would round to 0.
        width_ = static_cast<std::uint32_t>(std::max(1.0, std::round(width * scale)));
        height_ = static_cast<std::uint32_t>(std::max(1.0, std::round(height * scale)));
        source_width_ = width;
        pixels_.assign(static_cast<std::size_t>(width_) * height_ * 3, 0);
        // One source row with 64 spare bytes behind it; `row` copies into the front, and the tail
        // stays zero.
        padded_.assign(static_cast<std::size_t>(width) * 3 + 64, 0);
        // Built here because the sizes are not known before `begin`. The callback holds `this`, so
        // the sink must stay where it is once decoding has started.
        resize_.emplace(width, height, width_, height_, [this](std::uint32_t y, const std::uint8_t* rgb) {
            std::memcpy(pixels_.data() + static_cast<std::size_t>(y) * width_ * 3, rgb,
                        static_cast<std::size_t>(width_) * 3);
        });
        return ok();
    }
    void row(const std::uint8_t* rgb) override {
        std::memcpy(padded_.data(), rgb,
                    static_cast<std::size_t>(source_width_) * 3);  // the resizer reads past the end
        resize_->push(padded_.data());
    }
    // The new picture starts filled with 255 and the loop writes three channels of each pixel,
    // which leaves alpha opaque.
    image_codec::RgbaImage take() {
        image_codec::RgbaImage image{width_, height_,
                                     std::vector<std::uint8_t>(static_cast<std::size_t>(width_) * height_ * 4, 255)};
        for (std::size_t i = 0, n = static_cast<std::size_t>(width_) * height_; i < n; ++i)
            for (int k = 0; k < 3; ++k) image.pixels[4 * i + k] = pixels_[3 * i + k];
        return image_codec::oriented(std::move(image), orientation_);
    }

   private:
    std::uint32_t max_side_;
    std::uint16_t orientation_;
    std::uint32_t width_ = 0, height_ = 0, source_width_ = 0;
    std::vector<std::uint8_t> pixels_, padded_;
    std::optional<StreamingResize> resize_;
};

// Reads the orientation before decoding, since the sink is constructed with it. When decoding
// fails the function returns before `take`, so a half-filled picture does not get out.
Result<image_codec::RgbaImage> scaled_picture(const std::filesystem::path& path, std::uint32_t max_side,
                                              ExifOrientation exif_orientation) {
    VELMORA_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, picture_bytes(path));
    const std::uint16_t orientation = exif_orientation == ExifOrientation::Apply
                                          ? read_capture_metadata(bytes.data(), bytes.size()).orientation.value_or(1)
                                          : 1;
    ScaledSink sink(max_side, orientation);
    VELMORA_TRY(image_codec::decode_rows(bytes.data(), bytes.size(), sink));
    return sink.take();
}

}  // namespace

Result<RenderedPicture> render_thumbnail(const std::filesystem::path& path, const std::vector<VizMark>& marks,
                                         const ThumbnailSpec& spec) {
    if (spec.max_side == 0) return fail(EngineError::reason("a thumbnail's longest side must be at least 1 pixel"));
    // Without a crop, the marks need no conversion: they are fractions of the whole picture, and
    // the thumbnail shows the whole picture.
    if (!spec.crop) {  // the whole picture: streamed, never held at full size
        VELMORA_ASSIGN_OR_RETURN(image_codec::RgbaImage thumbnail,
                                 scaled_picture(path, spec.max_side, spec.exif_orientation));
        draw_marks(thumbnail, marks, spec.show_labels, spec.style, LabelStyle::Review);
        RenderedPicture rendered;
        rendered.jpeg = true;
        VELMORA_ASSIGN_OR_RETURN(rendered.bytes, image_codec::encode_jpeg(thumbnail, 80));
        return rendered;
    }
    // A crop is cut from the full-size picture before scaling, so a small animal keeps the detail
    // it has. The price is holding the decoded picture in memory.
    VELMORA_ASSIGN_OR_RETURN(image_codec::RgbaImage image, load_picture(path, spec.exif_orientation));
    const std::uint32_t W = image.width, H = image.height;
    // The region shown, in pixels of the picture: all of it, or the crop with its margin.
    std::uint32_t x0 = 0, y0 = 0, x1 = W, y1 = H;
    if (spec.crop) {
        const BBox& c = *spec.crop;
        // The margin is a share of the crop's own size, added on each side: a crop from 0.4 to 0.6
        // with a margin of 0.5 grows by 0.1 each way, to 0.3 and 0.7.
        const float mx = (c.x_max - c.x_min) * spec.margin, my = (c.y_max - c.y_min) * spec.margin;
        // Starts are rounded down and ends up, so a pixel that the region touches in part is
        // included. A value that is not finite counts as 0.
        auto edge = [](float fraction, std::uint32_t size, bool up) {
            const float v =
                std::clamp(std::isfinite(fraction) ? fraction : 0.0f, 0.0f, 1.0f) * static_cast<float>(size);
            return static_cast<std::uint32_t>(up ? std::ceil(v) : std::floor(v));
        };
        x0 = edge(c.x_min - mx, W, false), x1 = edge(c.x_max + mx, W, true);
        y0 = edge(c.y_min - my, H, false), y1 = edge(c.y_max + my, H, true);
        // An empty or reversed region becomes one pixel wide, so the divisions below do not meet
        // zero. When `x0` equals `W`, `x1` becomes `W` and `x0` then `W - 1`; the order of the two
        // assignments matters.
        if (x1 <= x0) x1 = std::min(W, x0 + 1), x0 = x1 - 1;
        if (y1 <= y0) y1 = std::min(H, y0 + 1), y0 = y1 - 1;
    }
    const std::uint32_t cw = x1 - x0, ch = y1 - y0;
    const double scale = std::min(1.0, static_cast<double>(spec.max_side) / std::max(cw, ch));
    const auto dw = static_cast<std::uint32_t>(std::max(1.0, std::round(cw * scale)));
    const auto dh = static_cast<std::uint32_t>(std::max(1.0, std::round(ch * scale)));

    std::vector<std::uint8_t> region(static_cast<std::size_t>(cw) * ch * 3);
    for (std::uint32_t y = 0; y < ch; ++y) {
        // The source has four bytes a pixel and rows of `W`, the region three bytes and rows of
        // `cw`, hence the two different offsets.
        const std::uint8_t* from = image.pixels.data() + ((static_cast<std::size_t>(y0) + y) * W + x0) * 4;
        std::uint8_t* to = region.data() + static_cast<std::size_t>(y) * cw * 3;
        for (std::uint32_t x = 0; x < cw; ++x)
            to[3 * x] = from[4 * x], to[3 * x + 1] = from[4 * x + 1], to[3 * x + 2] = from[4 * x + 2];
    }
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(dw) * dh * 3);
    // At equal size the pixels are handed over without resampling.
    if (dw == cw && dh == ch)
        scaled = std::move(region);
    else
        resize_bilinear(RgbView{region.data(), cw, ch, static_cast<std::size_t>(cw) * 3}, scaled.data(), dw, dh);
    image_codec::RgbaImage thumbnail{dw, dh, std::vector<std::uint8_t>(static_cast<std::size_t>(dw) * dh * 4, 255)};
    for (std::size_t i = 0, n = static_cast<std::size_t>(dw) * dh; i < n; ++i)
        for (int k = 0; k < 3; ++k) thumbnail.pixels[4 * i + k] = scaled[3 * i + k];

    // The marks move into the region's frame.
    const float fx0 = static_cast<float>(x0) / W, fy0 = static_cast<float>(y0) / H;
    // The frame comes from the whole-pixel region and not from `spec.crop`, so marks line up with
    // what was cut. For a region from 0.25 to 0.75, a mark edge at 0.5 stays at 0.5 and one at 1.0
    // moves to 1.5, which `draw_marks` clamps to 1.
    const float fw = static_cast<float>(cw) / W, fh = static_cast<float>(ch) / H;
    std::vector<VizMark> placed = marks;
    for (VizMark& m : placed)
        m.bbox = BBox{(m.bbox.x_min - fx0) / fw, (m.bbox.y_min - fy0) / fh, (m.bbox.x_max - fx0) / fw,
                      (m.bbox.y_max - fy0) / fh};
    draw_marks(thumbnail, placed, spec.show_labels, spec.style, LabelStyle::Review);
    RenderedPicture rendered;
    // A thumbnail is JPEG whatever the source's extension.
    rendered.jpeg = true;
    VELMORA_ASSIGN_OR_RETURN(rendered.bytes, image_codec::encode_jpeg(thumbnail, 80));
    return rendered;
}

// Detections are filtered by `keep_confident` before they become marks. Labels are asked for, but
// a model drawn as dots shows none.
Result<RenderedPicture> render_review(const std::filesystem::path& path, const DetectResult& result, float threshold,
                                      ExifOrientation exif_orientation) {
    return render_item(path, viz_marks(keep_confident(result, threshold)), true, viz_style(result.model_type),
                       LabelStyle::Review, exif_orientation);
}

// The same steps for a pipeline's result, where a mark shows the classifier's label if there is
// one.
Result<RenderedPicture> render_review(const std::filesystem::path& path, const PipelineResult& result, float threshold,
                                      ExifOrientation exif_orientation) {
    return render_item(path, viz_marks(keep_confident(result, threshold)), true, viz_style(result.model_type),
                       LabelStyle::Review, exif_orientation);
}

// Takes no threshold, so the first classification is drawn however low its confidence.
Result<RenderedPicture> render_review(const std::filesystem::path& path, const ClassifyResult& result,
                                      ExifOrientation exif_orientation) {
    return render_item(path, viz_marks(result), true, VizStyle::Boxes, LabelStyle::Review, exif_orientation);
}

}  // namespace velmora
