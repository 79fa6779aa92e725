/*
 * Turns a picture from a path, encoded bytes or raw pixels into a planar float tensor, plus the
 * scale and padding used to fit it. preprocess_image has the decoder push rows of a file or
 * encoded picture straight into a TensorSink, which resizes, normalises and places them; raw
 * pixels are first copied by load_image and then fed in by preprocess_decoded. A sink works in a
 * fixed order: begin sizes the tensor and sets up the resize, row takes the source rows from the
 * top, and finish hands the result over. Errors travel back as Result or Status.
 */
#include "vision/image_preprocess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cmath>

#include "base/files.hpp"
#include "platform/image_codec.hpp"
#include "velmora/log.hpp"
#include "vision/resize.hpp"

#include <optional>

namespace velmora {
namespace {

// Pictures larger than this are not read into memory at all (a 12 MP JPEG is about 5 MB).
constexpr std::uint64_t kMaxImageFileBytes = 1ull << 30;

struct FileBytes {
    PooledBuffer buffer;
    std::size_t size = 0;
};

Result<FileBytes> read_file_pooled(const std::filesystem::path& path) {
    // Non-blocking open: a FIFO named like a picture must not stall the batch.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(EngineError::image_decode(files::os_error_text(errno)));
    FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        // Saved before close, which may change errno. The descriptor is closed by hand here
        // because fdopen did not take it over; once it succeeds, fclose in Closer closes both.
        const int error = errno;
        ::close(fd);
        return fail(EngineError::image_decode(files::os_error_text(error)));
    }
    struct Closer {
        FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{file};
    struct stat info {};
    // fstat looks at the file that was opened, not at whatever the path names by now, so the
    // checks below apply to the file that is read.
    if (::fstat(fileno(file), &info) != 0) return fail(EngineError::image_decode(files::os_error_text(errno)));
    if (S_ISDIR(info.st_mode)) return fail(EngineError::image_decode(files::os_error_text(EISDIR)));
    if (!S_ISREG(info.st_mode)) return fail(EngineError::image_decode("not a regular file"));
    // The number in the message is kMaxImageFileBytes written out, so both must change together.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxImageFileBytes)
        return fail(EngineError::image_decode("file is larger than the limit of 1073741824 bytes"));
    const std::size_t size = static_cast<std::size_t>(info.st_size);
    FileBytes bytes{PooledBuffer(size), 0};
    // A file that shrinks while being read is decoded as what was read.
    while (bytes.size < size) {
        std::size_t n = std::fread(bytes.buffer.data() + bytes.size, 1, size - bytes.size, file);
        if (n == 0) break;
        bytes.size += n;
    }
    if (std::ferror(file)) return fail(EngineError::image_decode(files::os_error_text(errno)));
    return bytes;
}

void warn_if_truncated(const image_codec::DecodeReport& report, const std::string& what) {
    if (report.truncated)
        log::warn("velmora_engine::image",
                  "image data of " + what + " ended early; the missing part of the picture is grey");
}

Result<RgbImage> decode_bytes(const std::uint8_t* data, std::size_t size, const std::string& what) {
    image_codec::DecodeReport report;
    VELMORA_ASSIGN_OR_RETURN(RgbImage image, image_codec::decode(data, size, &report));
    warn_if_truncated(report, what);
    return image;
}

Status decode_bytes_into(const std::uint8_t* data, std::size_t size, const std::string& what,
                         image_codec::RowSink& sink) {
    image_codec::DecodeReport report;
    VELMORA_TRY(image_codec::decode_rows(data, size, sink, &report));
    warn_if_truncated(report, what);
    return ok();
}

Result<RgbImage> copy_raw(const RawImage& raw) {
    const std::uint64_t bpp = (raw.format == RawPixelFormat::Rgba8 || raw.format == RawPixelFormat::Bgra8) ? 4 : 3;
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(raw.width) * bpp;
    // The first test keeps a row within 32 bits, and with it the 3 * x index arithmetic in the
    // copy loop. The stride may exceed the row: 3 Bgra8 pixels need 12 bytes, and a stride of 16
    // leaves 4 bytes of padding.
    if (row_bytes > 0xFFFFFFFFull || raw.stride < row_bytes)
        return fail(EngineError::invalid_stride(raw.stride, raw.width, static_cast<std::size_t>(bpp)));
    const std::uint64_t needed = static_cast<std::uint64_t>(raw.stride) * raw.height;
    if (raw.length < needed)
        return fail(EngineError::image_decode("Raw buffer too small: got " + std::to_string(raw.length) +
                                              " bytes, expected at least " + std::to_string(needed) + " (" +
                                              std::to_string(raw.width) + "x" + std::to_string(raw.height) +
                                              " stride=" + std::to_string(raw.stride) + ")"));
    RgbImage image = RgbImage::allocate(raw.width, raw.height);
    const bool bgr = raw.format == RawPixelFormat::Bgr8 || raw.format == RawPixelFormat::Bgra8;
    for (std::uint32_t y = 0; y < raw.height; ++y) {
        const std::uint8_t* in = raw.data + static_cast<std::size_t>(y) * raw.stride;
        std::uint8_t* out = image.row(y);
        // Three-byte RGB already has the output layout; copying row by row drops the stride's
        // padding. The other formats go pixel by pixel, with red and blue swapped for the BGR ones
        // and the alpha byte ignored.
        if (bpp == 3 && !bgr) {
            std::memcpy(out, in, image.row_bytes());
            continue;
        }
        for (std::uint32_t x = 0; x < raw.width; ++x) {
            const std::uint8_t* p = in + x * bpp;
            out[3 * x] = bgr ? p[2] : p[0];
            out[3 * x + 1] = p[1];
            out[3 * x + 2] = bgr ? p[0] : p[2];
        }
    }
    return image;
}

// Normalised value of every 8-bit level, per source colour (R, G, B).
struct Levels {
    float value[3][256];
};

// A lookup table, so that each channel value costs a read rather than a division. The mean and
// deviation belong to the source colour, whatever plane it goes to later: red level 255 under
// Imagenet gives (1 - 0.485) / 0.229, about 2.249.
Levels normalisation_levels(Normalization normalization) {
    static const float mean[3] = {0.485f, 0.456f, 0.406f};
    static const float std_dev[3] = {0.229f, 0.224f, 0.225f};
    Levels levels{};
    for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < 256; ++v) {
            const float x = static_cast<float>(v);
            switch (normalization) {
                case Normalization::Unit: levels.value[c][v] = x / 255.0f; break;
                case Normalization::Imagenet: levels.value[c][v] = (x / 255.0f - mean[c]) / std_dev[c]; break;
                case Normalization::None: levels.value[c][v] = x; break;
            }
        }
    }
    return levels;
}

// Writes one picture row of w pixels into the planes at (left, top + y); the planes are W x H.
void write_plane_row(const std::uint8_t* in, std::uint32_t w, std::uint32_t y, const Levels& levels,
                     ChannelOrder order, float* tensor, std::uint32_t W, std::uint32_t H, std::uint32_t left,
                     std::uint32_t top) {
    const std::size_t plane = static_cast<std::size_t>(W) * H;
    // Plane of each source colour.
    const std::size_t red_plane = order == ChannelOrder::Rgb ? 0 : 2;
    const std::size_t blue_plane = order == ChannelOrder::Rgb ? 2 : 0;
    // Index of the row's first pixel within a plane. For 640 x 640, left 0 and top 80, row 0
    // starts at 51200; a plane has 409600 values, so when red goes to plane 2 it begins at 2 *
    // 409600 + 51200 = 870400.
    const std::size_t base = static_cast<std::size_t>(y + top) * W + left;
    float* r = tensor + red_plane * plane + base;
    float* g = tensor + plane + base;
    float* b = tensor + blue_plane * plane + base;
    for (std::uint32_t x = 0; x < w; ++x) {
        r[x] = levels.value[0][in[3 * x]];
        g[x] = levels.value[1][in[3 * x + 1]];
        b[x] = levels.value[2][in[3 * x + 2]];
    }
}

// Paints only outside the w x h picture area; the inside stays unset until write_plane_row fills
// it. The pad value goes in as it is, not through the levels table, so it is taken as an already
// normalised value.
void fill_border(float* tensor, std::uint32_t W, std::uint32_t H, std::uint32_t left, std::uint32_t top,
                 std::uint32_t w, std::uint32_t h, float pad) {
    const std::size_t plane = static_cast<std::size_t>(W) * H;
    for (int c = 0; c < 3; ++c) {
        float* p = tensor + c * plane;
        for (std::uint32_t y = 0; y < H; ++y) {
            float* row = p + static_cast<std::size_t>(y) * W;
            if (y < top || y >= top + h) {
                std::fill(row, row + W, pad);
            } else {
                std::fill(row, row + left, pad);
                std::fill(row + left + w, row + W, pad);
            }
        }
    }
}

}  // namespace

ImagePreprocessConfig ImagePreprocessConfig::from_manifest(const ModelManifest& manifest) {
    ImagePreprocessConfig config;
    config.method = manifest.preprocessing.method;
    // Without an image section only the method is taken and the other fields keep their defaults.
    // input_size is width, then height.
    if (manifest.image) {
        config.input_width = manifest.image->input_size[0];
        config.input_height = manifest.image->input_size[1];
        config.pad_value = manifest.image->pad_value;
        config.channel_order = manifest.image->channel_order;
        config.normalization = manifest.image->normalization;
    }
    return config;
}

Result<RgbImage> load_image(const ImageSource& source) {
    switch (source.kind) {
        case ImageSource::Kind::Path: {
            struct stat info {};
            // A path that stat cannot resolve gives image_not_found; failures after that, in
            // read_file_pooled, are image_decode errors.
            if (::stat(source.path.c_str(), &info) != 0) return fail(EngineError::image_not_found(source.path.string()));
            VELMORA_ASSIGN_OR_RETURN(FileBytes bytes, read_file_pooled(source.path));
            return decode_bytes(bytes.buffer.data(), bytes.size, source.path.string());
        }
        case ImageSource::Kind::Encoded:
            return decode_bytes(source.encoded.data, source.encoded.length, "an in-memory image");
        case ImageSource::Kind::Raw:
            return copy_raw(source.raw);
    }
    return fail(EngineError::image_decode("unknown image source"));
}

namespace {

// Fits a picture to the model input as its rows arrive: resize (streaming), normalise, and write
// into the planes, so the full-resolution picture is never needed in memory.
class TensorSink final : public image_codec::RowSink {
public:
    // Keeps a reference to config, which must outlive the sink.
    explicit TensorSink(const ImagePreprocessConfig& config)
        : config_(config), levels_(normalisation_levels(config.normalization)) {}

    Status begin(std::uint32_t width, std::uint32_t height) override {
        if (width == 0 || height == 0) return fail(EngineError::image_decode("Image has zero width or height"));
        const std::uint32_t W = config_.input_width, H = config_.input_height;
        std::size_t bytes = 0;
        // bytes holds W * H after the first call and the size of three float planes after the
        // second, both checked for overflow.
        if (__builtin_mul_overflow(static_cast<std::size_t>(W), static_cast<std::size_t>(H), &bytes) ||
            __builtin_mul_overflow(bytes, std::size_t{3 * sizeof(float)}, &bytes))
            return fail(EngineError::image_decode("image tensor size 3x" + std::to_string(H) + "x" + std::to_string(W) +
                                                  " overflows"));
        result_.tensor = PooledBuffer(bytes);
        result_.meta.orig_width = width;
        result_.meta.orig_height = height;
        std::uint32_t nw = W, nh = H;
        if (config_.method == Preprocessing::Method::Letterbox) {
            const float w = static_cast<float>(width), h = static_cast<float>(height);
            // The smaller ratio makes both sides fit. For 1920 x 1080 into 640 x 640 it is 1/3,
            // which gives 640 x 360 with pad_y 140.
            const float scale = std::min(static_cast<float>(W) / w, static_cast<float>(H) / h);
            // At least 1, as a 10000 x 1 picture into 640 x 640 would round to height 0; at most W
            // and H, so the unsigned W - nw and H - nh cannot wrap.
            nw = static_cast<std::uint32_t>(std::clamp(std::round(w * scale), 1.0f, static_cast<float>(W)));
            nh = static_cast<std::uint32_t>(std::clamp(std::round(h * scale), 1.0f, static_cast<float>(H)));
            result_.meta.scale = scale;
            result_.meta.pad_x = static_cast<float>(W - nw) * 0.5f;
            result_.meta.pad_y = static_cast<float>(H - nh) * 0.5f;
            // Floor horizontally, ceiling vertically: an odd remainder puts the extra border column
            // on the right and the extra border row above.
            left_ = static_cast<std::uint32_t>(std::floor(result_.meta.pad_x));
            // With H 640 and nh 213 the remainder is 427: top_ becomes 214 and 213 rows stay
            // below, while meta.pad_y keeps 213.5.
            top_ = static_cast<std::uint32_t>(std::ceil(result_.meta.pad_y));
            fill_border(result_.tensor.as<float>(), W, H, left_, top_, nw, nh, config_.pad_value);
        }
        resized_height_ = nh;
        float* tensor = result_.tensor.as<float>();
        // The callback holds this and the tensor pointer, so the sink must not be copied or moved
        // after begin, and the buffer must stay in place until the last row. left_ and top_ are
        // read when a row arrives.
        resize_.emplace(width, height, nw, nh, [this, tensor, nw, W, H](std::uint32_t y, const std::uint8_t* rgb) {
            write_plane_row(rgb, nw, y, levels_, config_.channel_order, tensor, W, H, left_, top_);
        });
        return ok();
    }

    void row(const std::uint8_t* rgb) override { resize_->push(rgb); }

    Result<PreprocessedImage> finish() {
        // Catches a begin that never ran and a picture with too few rows, whose tensor would have
        // unset parts. A truncated picture therefore passes only if the decoder still delivered
        // enough rows to finish the resize.
        if (!resize_ || resize_->rows_written() != resized_height_)
            return fail(EngineError::image_decode("picture data ended before its last row"));
        return std::move(result_);
    }

private:
    const ImagePreprocessConfig& config_;
    const Levels levels_;
    PreprocessedImage result_;
    std::optional<StreamingResize> resize_;
    std::uint32_t left_ = 0, top_ = 0, resized_height_ = 0;
};

// Audio methods would otherwise be treated as a plain resize, since begin only singles out
// Letterbox.
Status refuse_audio(const ImagePreprocessConfig& config) {
    if (config.method == Preprocessing::Method::MelSpectrogram || config.method == Preprocessing::Method::RawAudio) {
        const char* name = config.method == Preprocessing::Method::MelSpectrogram ? "mel_spectrogram" : "raw_audio";
        return fail(EngineError::invalid_manifest(std::string(name) + " preprocessing cannot be used with image preprocess()"));
    }
    return ok();
}

}  // namespace

Result<PreprocessedImage> preprocess_decoded(const RgbImage& image, const ImagePreprocessConfig& config) {
    VELMORA_TRY(refuse_audio(config));
    TensorSink sink(config);
    VELMORA_TRY(sink.begin(image.width, image.height));
    for (std::uint32_t y = 0; y < image.height; ++y) sink.row(image.row(y));
    return sink.finish();
}

Result<PreprocessedImage> preprocess_image(const ImageSource& source, const ImagePreprocessConfig& config) {
    // Checked before the source is opened, so a wrong model fails without any reading or decoding.
    VELMORA_TRY(refuse_audio(config));
    TensorSink sink(config);
    switch (source.kind) {
        case ImageSource::Kind::Path: {
            struct stat info {};
            if (::stat(source.path.c_str(), &info) != 0) return fail(EngineError::image_not_found(source.path.string()));
            VELMORA_ASSIGN_OR_RETURN(FileBytes bytes, read_file_pooled(source.path));
            VELMORA_TRY(decode_bytes_into(bytes.buffer.data(), bytes.size, source.path.string(), sink));
            return sink.finish();
        }
        case ImageSource::Kind::Encoded:
            VELMORA_TRY(decode_bytes_into(source.encoded.data, source.encoded.length, "an in-memory image", sink));
            return sink.finish();
        case ImageSource::Kind::Raw:
            break;
    }
    // Raw pixels go through a full RGB copy here; a kind that matches no case also arrives here
    // and gets load_image's error.
    VELMORA_ASSIGN_OR_RETURN(RgbImage image, load_image(source));
    return preprocess_decoded(image, config);
}

}  // namespace velmora
