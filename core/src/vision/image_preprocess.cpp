#include "vision/image_preprocess.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cmath>

#include "base/files.hpp"
#include "platform/image_codec.hpp"
#include "velmora/log.hpp"
#include "vision/resize.hpp"

namespace velmora {
namespace {

// Pictures larger than this are not read into memory at all (a 12 MP JPEG is about 5 MB).
constexpr std::uint64_t kMaxImageFileBytes = 1ull << 30;

struct FileBytes {
    PooledBuffer buffer;
    std::size_t size = 0;
};

Result<FileBytes> read_file_pooled(const std::filesystem::path& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return fail(EngineError::image_decode(files::os_error_text(errno)));
    struct Closer {
        FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{file};
    struct stat info {};
    if (::fstat(fileno(file), &info) != 0) return fail(EngineError::image_decode(files::os_error_text(errno)));
    if (S_ISDIR(info.st_mode)) return fail(EngineError::image_decode(files::os_error_text(EISDIR)));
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

Result<RgbImage> decode_bytes(const std::uint8_t* data, std::size_t size, const std::string& what) {
    image_codec::DecodeReport report;
    VELMORA_ASSIGN_OR_RETURN(RgbImage image, image_codec::decode(data, size, &report));
    if (report.truncated)
        log::warn("velmora_engine::image",
                  "image data of " + what + " ended early; the missing part of the picture is grey");
    return image;
}

Result<RgbImage> copy_raw(const RawImage& raw) {
    const std::uint64_t bpp = (raw.format == RawPixelFormat::Rgba8 || raw.format == RawPixelFormat::Bgra8) ? 4 : 3;
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(raw.width) * bpp;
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

// Writes a w x h picture into the planes at (left, top); the planes are W wide.
void write_planes(const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, const Levels& levels,
                  ChannelOrder order, float* tensor, std::uint32_t W, std::uint32_t H, std::uint32_t left,
                  std::uint32_t top) {
    const std::size_t plane = static_cast<std::size_t>(W) * H;
    // Plane index of each source colour.
    const std::size_t plane_of[3] = {order == ChannelOrder::Rgb ? 0u : 2u, 1u, order == ChannelOrder::Rgb ? 2u : 0u};
    float* planes[3] = {tensor + plane_of[0] * plane, tensor + plane_of[1] * plane, tensor + plane_of[2] * plane};
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* in = pixels + static_cast<std::size_t>(y) * w * 3;
        const std::size_t base = static_cast<std::size_t>(y + top) * W + left;
        float* r = planes[0] + base;
        float* g = planes[1] + base;
        float* b = planes[2] + base;
        for (std::uint32_t x = 0; x < w; ++x) {
            r[x] = levels.value[0][in[3 * x]];
            g[x] = levels.value[1][in[3 * x + 1]];
            b[x] = levels.value[2][in[3 * x + 2]];
        }
    }
}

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

Result<PreprocessedImage> preprocess_decoded(const RgbImage& image, const ImagePreprocessConfig& config) {
    if (image.width == 0 || image.height == 0) return fail(EngineError::image_decode("Image has zero width or height"));
    const std::uint32_t W = config.input_width, H = config.input_height;
    std::size_t count = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(W), static_cast<std::size_t>(H), &count) ||
        __builtin_mul_overflow(count, std::size_t{3 * sizeof(float)}, &count))
        return fail(EngineError::image_decode("image tensor size 3x" + std::to_string(H) + "x" + std::to_string(W) +
                                              " overflows"));
    PreprocessedImage out;
    out.tensor = PooledBuffer(count);
    out.meta.orig_width = image.width;
    out.meta.orig_height = image.height;
    float* tensor = out.tensor.as<float>();
    const Levels levels = normalisation_levels(config.normalization);
    const RgbView view{image.pixels.data(), image.width, image.height, image.row_bytes()};

    std::uint32_t nw = W, nh = H, left = 0, top = 0;
    if (config.method == Preprocessing::Method::Letterbox) {
        const float w = static_cast<float>(image.width), h = static_cast<float>(image.height);
        const float scale = std::min(static_cast<float>(W) / w, static_cast<float>(H) / h);
        nw = static_cast<std::uint32_t>(std::clamp(std::round(w * scale), 1.0f, static_cast<float>(W)));
        nh = static_cast<std::uint32_t>(std::clamp(std::round(h * scale), 1.0f, static_cast<float>(H)));
        out.meta.scale = scale;
        out.meta.pad_x = static_cast<float>(W - nw) * 0.5f;
        out.meta.pad_y = static_cast<float>(H - nh) * 0.5f;
        left = static_cast<std::uint32_t>(std::floor(out.meta.pad_x));
        top = static_cast<std::uint32_t>(std::ceil(out.meta.pad_y));
        fill_border(tensor, W, H, left, top, nw, nh, config.pad_value);
    }
    if (nw == image.width && nh == image.height) {
        write_planes(image.pixels.data(), nw, nh, levels, config.channel_order, tensor, W, H, left, top);
    } else {
        PooledBuffer resized(static_cast<std::size_t>(nw) * nh * 3);
        resize_bilinear(view, resized.data(), nw, nh);
        write_planes(resized.data(), nw, nh, levels, config.channel_order, tensor, W, H, left, top);
    }
    return out;
}

Result<PreprocessedImage> preprocess_image(const ImageSource& source, const ImagePreprocessConfig& config) {
    if (config.method == Preprocessing::Method::MelSpectrogram || config.method == Preprocessing::Method::RawAudio) {
        const char* name = config.method == Preprocessing::Method::MelSpectrogram ? "mel_spectrogram" : "raw_audio";
        return fail(EngineError::invalid_manifest(std::string(name) + " preprocessing cannot be used with image preprocess()"));
    }
    VELMORA_ASSIGN_OR_RETURN(RgbImage image, load_image(source));
    return preprocess_decoded(image, config);
}

}  // namespace velmora
