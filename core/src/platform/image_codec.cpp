#include "platform/image_codec.hpp"

#include <jerror.h>
#include <jpeglib.h>
#include <spng.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace velmora::image_codec {
namespace {

// libjpeg's working memory (coefficient buffers of progressive pictures and the like).
constexpr long kJpegWorkingMemoryBytes = 512L * 1024 * 1024;
// A progressive JPEG may hold many scans; each one costs a pass over the whole coefficient buffer.
constexpr int kMaxJpegScans = 256;

bool is_jpeg(const std::uint8_t* data, std::size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}
bool is_png(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return size >= 8 && std::memcmp(data, signature, 8) == 0;
}

std::string too_large(std::uint64_t width, std::uint64_t height) {
    return "image of " + std::to_string(width) + "x" + std::to_string(height) +
           " exceeds the decoder memory limit of 536870912 bytes";
}

bool over_limit(std::uint64_t width, std::uint64_t height) { return width * height * 3 > kDecodeLimitBytes; }

// ---- JPEG ----------------------------------------------------------------------------------------

struct JpegErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool truncated;
};

void jpeg_error_exit(j_common_ptr cinfo) {
    auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, manager->message);
    std::longjmp(manager->jump, 1);
}

// Warnings (corrupt entropy data, premature end of data) do not stop decoding; the picture is
// still usable, as camera-trap tools have always treated it.
void jpeg_emit_message(j_common_ptr cinfo, int level) {
    auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    if (level < 0) {
        // The data ran out (EOF), or an end marker came before the last row: either way the
        // rest of the picture is grey fill, which the caller is told about.
        if (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER) manager->truncated = true;
        cinfo->err->num_warnings++;
    }
}

struct JpegProgress {
    jpeg_progress_mgr base;
    int scans_limit;
    JpegErrorManager* errors;
};

void jpeg_progress(j_common_ptr cinfo) {
    auto* progress = reinterpret_cast<JpegProgress*>(cinfo->progress);
    if (cinfo->is_decompressor) {
        auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
        if (d->input_scan_number > progress->scans_limit) {
            std::snprintf(progress->errors->message, sizeof progress->errors->message,
                          "JPEG has more than %d progressive scans", progress->scans_limit);
            std::longjmp(progress->errors->jump, 1);
        }
    }
}

// Everything that must survive a longjmp lives in this plain struct or with the caller; no object
// with a destructor is created between setjmp and the last libjpeg call.
struct JpegState {
    jpeg_decompress_struct cinfo;
    JpegErrorManager errors;
    JpegProgress progress;
    bool size_refused;
    bool sink_refused;
    std::uint32_t refused_width, refused_height;
};

void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t width, bool inverted) {
    for (std::uint32_t x = 0; x < width; ++x) {
        unsigned c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
        // Adobe writes inverted CMYK: the stored values are already 255 - ink.
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        rgb[3 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
        rgb[3 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        rgb[3 * x + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    }
}

// Rows asked of libjpeg per call. One at a time, a 4:2:0 picture's rows go through the library's
// spare row and a copy, and decoding alternates with the sink's work row by row; a batch lets it
// write whole row groups straight into our buffer. Streamed decode + letterbox of a 12 MP 4:2:0
// JPEG: 52 ms with 8, 16 or 32 rows a call, 74 ms with one.
constexpr JDIMENSION kJpegBatchRows = 16;

// The sink's begin() result and the row buffers live with the caller, outside the setjmp frame.
struct JpegOutput {
    RowSink* sink;
    Status begun = ok();
    std::unique_ptr<std::uint8_t[]> rows;  // kJpegBatchRows rows of `stride` bytes
    std::unique_ptr<std::uint8_t[]> rgb_row;
    std::size_t stride = 0;
};

// Kept out of the setjmp frame below: nothing with a destructor may live in a frame that longjmp
// leaves, and the sink's status carries a string.
[[gnu::noinline]] bool begin_sink(JpegOutput& out, std::uint32_t width, std::uint32_t height) {
    out.begun = out.sink->begin(width, height);
    return out.begun.has_value();
}

// Returns false on failure, with state.errors.message, size_refused or sink_refused set.
bool decode_jpeg_into(JpegState& s, const std::uint8_t* data, std::size_t size, JpegOutput& out) {
    if (setjmp(s.errors.jump) != 0) {
        jpeg_destroy_decompress(&s.cinfo);
        return false;
    }
    jpeg_create_decompress(&s.cinfo);
    s.cinfo.mem->max_memory_to_use = kJpegWorkingMemoryBytes;
    s.progress.base.progress_monitor = jpeg_progress;
    s.progress.scans_limit = kMaxJpegScans;
    s.progress.errors = &s.errors;
    s.cinfo.progress = &s.progress.base;
    jpeg_mem_src(&s.cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&s.cinfo, TRUE);

    const bool cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
    s.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    if (over_limit(s.cinfo.image_width, s.cinfo.image_height)) {
        s.size_refused = true;
        s.refused_width = s.cinfo.image_width;
        s.refused_height = s.cinfo.image_height;
        jpeg_destroy_decompress(&s.cinfo);
        return false;
    }
    jpeg_start_decompress(&s.cinfo);
    if (!begin_sink(out, s.cinfo.output_width, s.cinfo.output_height)) {
        s.sink_refused = true;
        jpeg_destroy_decompress(&s.cinfo);
        return false;
    }
    const std::uint32_t width = s.cinfo.output_width;
    // Every row keeps at least 16 readable bytes past its pixels, as sinks may read that far.
    out.stride = (static_cast<std::size_t>(width) * (cmyk ? 4 : 3) + 16 + 63) / 64 * 64;
    out.rows.reset(new std::uint8_t[out.stride * kJpegBatchRows]);
    if (cmyk) out.rgb_row.reset(new std::uint8_t[static_cast<std::size_t>(width) * 3 + 64]);
    JSAMPROW targets[kJpegBatchRows];
    for (JDIMENSION i = 0; i < kJpegBatchRows; ++i) targets[i] = out.rows.get() + i * out.stride;
    const bool inverted = s.cinfo.saw_Adobe_marker;
    while (s.cinfo.output_scanline < s.cinfo.output_height) {
        const JDIMENSION got = jpeg_read_scanlines(&s.cinfo, targets, kJpegBatchRows);
        if (got == 0) {  // cannot happen with a memory source; never loop on it
            std::snprintf(s.errors.message, sizeof s.errors.message, "JPEG decoder returned no rows");
            jpeg_destroy_decompress(&s.cinfo);
            return false;
        }
        for (JDIMENSION i = 0; i < got; ++i) {
            if (cmyk) {
                cmyk_to_rgb(targets[i], out.rgb_row.get(), width, inverted);
                out.sink->row(out.rgb_row.get());
            } else {
                out.sink->row(targets[i]);
            }
        }
    }
    jpeg_finish_decompress(&s.cinfo);
    jpeg_destroy_decompress(&s.cinfo);
    return true;
}

Status decode_jpeg(const std::uint8_t* data, std::size_t size, RowSink& sink, DecodeReport* report) {
    auto state = std::make_unique<JpegState>();
    std::memset(static_cast<void*>(state.get()), 0, sizeof(JpegState));
    state->cinfo.err = jpeg_std_error(&state->errors.base);
    state->errors.base.error_exit = jpeg_error_exit;
    state->errors.base.emit_message = jpeg_emit_message;
    JpegOutput out{&sink, ok(), nullptr, nullptr, 0};
    if (!decode_jpeg_into(*state, data, size, out)) {
        if (state->size_refused)
            return fail(EngineError::image_decode(too_large(state->refused_width, state->refused_height)));
        if (state->sink_refused) return out.begun;
        return fail(EngineError::image_decode(state->errors.message));
    }
    if (report != nullptr) report->truncated = state->errors.truncated;
    return ok();
}

// ---- PNG -----------------------------------------------------------------------------------------

Status decode_png(const std::uint8_t* data, std::size_t size, RowSink& sink) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx) throw std::bad_alloc();
    auto error = [](int code) { return fail(EngineError::image_decode(std::string("PNG: ") + spng_strerror(code))); };
    // Ancillary chunks are bounded too: a text chunk must not claim gigabytes.
    spng_set_chunk_limits(ctx.get(), 64u << 20, 64u << 20);
    if (int rc = spng_set_png_buffer(ctx.get(), data, size)) return error(rc);
    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return error(rc);
    if (over_limit(ihdr.width, ihdr.height)) return fail(EngineError::image_decode(too_large(ihdr.width, ihdr.height)));
    std::size_t length = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &length)) return error(rc);
    if (ihdr.interlace_method == SPNG_INTERLACE_NONE) {
        // Row by row into the sink: the whole picture is held at most once, by the sink, if at all.
        const std::size_t row_bytes = static_cast<std::size_t>(ihdr.width) * 3;
        if (length != row_bytes * ihdr.height) return fail(EngineError::image_decode("PNG: unexpected decoded size"));
        if (int rc = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE)) return error(rc);
        VELMORA_TRY(sink.begin(ihdr.width, ihdr.height));
        std::unique_ptr<std::uint8_t[]> row(new std::uint8_t[row_bytes + 64]);
        for (std::uint32_t y = 0; y < ihdr.height; ++y) {
            const int rc = spng_decode_row(ctx.get(), row.get(), row_bytes);
            if (rc != 0 && !(rc == SPNG_EOI && y + 1 == ihdr.height)) return error(rc);
            sink.row(row.get());
        }
        return ok();
    }
    // Interlaced pictures arrive pass by pass and are assembled whole first.
    RgbImage image = RgbImage::allocate(ihdr.width, ihdr.height);
    if (length != image.pixels.size()) return fail(EngineError::image_decode("PNG: unexpected decoded size"));
    if (int rc = spng_decode_image(ctx.get(), image.pixels.data(), length, SPNG_FMT_RGB8, 0)) return error(rc);
    VELMORA_TRY(sink.begin(image.width, image.height));
    for (std::uint32_t y = 0; y < image.height; ++y) sink.row(image.row(y));
    return ok();
}

// Keeps the rows: the whole picture in memory.
class ImageSink final : public RowSink {
   public:
    Status begin(std::uint32_t width, std::uint32_t height) override {
        image_ = RgbImage::allocate(width, height);
        return ok();
    }
    void row(const std::uint8_t* rgb) override {
        if (next_ < image_.height) std::memcpy(image_.row(next_++), rgb, image_.row_bytes());
    }
    RgbImage take() { return std::move(image_); }

   private:
    RgbImage image_;
    std::uint32_t next_ = 0;
};

// Places each row where it shows in the displayed picture.
class OrientedSink final : public RowSink {
   public:
    explicit OrientedSink(std::uint16_t code) : code_(code) {}
    Status begin(std::uint32_t width, std::uint32_t height) override {
        orientation_.emplace(code_, width, height, 3);
        image_ = RgbImage::allocate(orientation_->width(), orientation_->height());
        stored_height_ = height;
        return ok();
    }
    void row(const std::uint8_t* rgb) override {
        if (next_ < stored_height_) orientation_->place_row(rgb, next_++, image_.pixels.data());
    }
    RgbImage take() { return std::move(image_); }

   private:
    std::uint16_t code_;
    std::optional<Orientation> orientation_;
    RgbImage image_;
    std::uint32_t stored_height_ = 0, next_ = 0;
};

}  // namespace

Orientation::Orientation(std::uint16_t code, std::uint32_t width, std::uint32_t height, std::size_t channels)
    : code_(code >= 2 && code <= 8 ? code : 1),
      swaps_(code_ >= 5),
      width_(width),
      height_(height),
      channels_(channels) {}

void Orientation::place_row(const std::uint8_t* row, std::uint32_t y, std::uint8_t* displayed) const {
    const std::size_t c = channels_;
    const std::size_t out_row = static_cast<std::size_t>(width()) * c;  // bytes of a displayed row
    const std::size_t W = width_, H = height_;
    // Where the row's first pixel lands, and how far on each next one lands (in bytes).
    std::size_t start = 0;
    std::ptrdiff_t step = 0;
    switch (code_) {
        case 2:  // (x, y) shows at (W-1-x, y)
            start = y * out_row + (W - 1) * c;
            step = -static_cast<std::ptrdiff_t>(c);
            break;
        case 3:  // at (W-1-x, H-1-y)
            start = (H - 1 - y) * out_row + (W - 1) * c;
            step = -static_cast<std::ptrdiff_t>(c);
            break;
        case 4:  // at (x, H-1-y)
            start = (H - 1 - y) * out_row;
            step = static_cast<std::ptrdiff_t>(c);
            break;
        case 5:  // at (y, x)
            start = y * c;
            step = static_cast<std::ptrdiff_t>(out_row);
            break;
        case 6:  // at (H-1-y, x)
            start = (H - 1 - y) * c;
            step = static_cast<std::ptrdiff_t>(out_row);
            break;
        case 7:  // at (H-1-y, W-1-x)
            start = (W - 1) * out_row + (H - 1 - y) * c;
            step = -static_cast<std::ptrdiff_t>(out_row);
            break;
        case 8:  // at (y, W-1-x)
            start = (W - 1) * out_row + y * c;
            step = -static_cast<std::ptrdiff_t>(out_row);
            break;
        default:  // as stored
            std::memcpy(displayed + y * out_row, row, out_row);
            return;
    }
    // Offsets rather than a moving pointer: the one after the last pixel may lie outside.
    // The pixel size is a constant for the common cases, so that each copy is a plain move.
    auto scatter = [&](auto channels) {
        const std::size_t n = channels;
        std::ptrdiff_t at = static_cast<std::ptrdiff_t>(start);
        for (std::size_t x = 0; x < W; ++x, at += step) std::memcpy(displayed + at, row + x * n, n);
    };
    if (c == 3)
        scatter(std::integral_constant<std::size_t, 3>{});
    else if (c == 4)
        scatter(std::integral_constant<std::size_t, 4>{});
    else
        scatter(c);
}

Status decode_rows(const std::uint8_t* data, std::size_t size, RowSink& sink, DecodeReport* report) {
    if (is_jpeg(data, size)) return decode_jpeg(data, size, sink, report);
    if (is_png(data, size)) return decode_png(data, size, sink);
    return fail(EngineError::image_decode("The image format could not be determined"));
}

Result<RgbImage> decode(const std::uint8_t* data, std::size_t size, DecodeReport* report) {
    ImageSink sink;
    VELMORA_TRY(decode_rows(data, size, sink, report));
    return sink.take();
}

Result<RgbImage> decode_oriented(const std::uint8_t* data, std::size_t size, std::uint16_t code, DecodeReport* report) {
    OrientedSink sink(code);
    VELMORA_TRY(decode_rows(data, size, sink, report));
    return sink.take();
}

RgbaImage oriented(RgbaImage image, std::uint16_t code) {
    const Orientation orientation(code, image.width, image.height, 4);
    if (orientation.identity() || image.width == 0 || image.height == 0) return image;
    RgbaImage out{orientation.width(), orientation.height(), std::vector<std::uint8_t>(image.pixels.size())};
    const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
    for (std::uint32_t y = 0; y < image.height; ++y)
        orientation.place_row(image.pixels.data() + y * row_bytes, y, out.pixels.data());
    return out;
}

}  // namespace velmora::image_codec
