/*
 * Turns an ImageSource into 8-bit RGB, either whole through load_image and full_picture or row by
 * row through stream_rows. Files are read into memory and then decoded like encoded bytes, raw
 * buffers are checked and converted by copy_raw, and decoded pictures are taken as they are. For
 * files note_capture has to run before orientation_code, which reuses the metadata it stored. Only
 * pictures with orientation 1 are streamed from the decoder; turned ones are decoded whole first.
 */
#include "vision/image_source.hpp"

#include <cstring>

#include "base/files.hpp"
#include "base/pooled_buffer.hpp"
#include "velmora/log.hpp"
#include "vision/exif_reader.hpp"

namespace velmora {
namespace {

// Pictures larger than this are not read into memory at all (a 12 MP JPEG is about 5 MB).
constexpr std::uint64_t kMaxImageFileBytes = 1ull << 30;

// A picture file in memory; `size` is the count that read_file reported and the length that is
// handed to the decoder.
struct FileBytes {
    PooledBuffer buffer;
    std::size_t size = 0;
};

Result<FileBytes> read_picture_file(const std::filesystem::path& path) {
    // Tested first so that a missing file gets its own error; any other failure to read is
    // reported as a decode error below.
    if (!files::exists(path)) return fail(EngineError::image_not_found(path.string()));
    FileBytes bytes;
    auto read = files::read_file(path, kMaxImageFileBytes, [&](std::size_t size) {
        bytes.buffer = PooledBuffer(size);
        return bytes.buffer.data();
    });
    if (!read) return fail(EngineError::image_decode(read.error().message()));
    bytes.size = *read;
    return bytes;
}

// A truncated picture is not a failure: the caller still gets it, and the log is the only sign.
void warn_if_truncated(const image_codec::DecodeReport& report, const std::string& what) {
    if (report.truncated)
        log::warn("velmora_engine::image",
                  "image data of " + what + " ended early; the missing part of the picture is grey");
}

// The EXIF Orientation code the picture is shown with: 1 (as stored) unless the source asks for
// it to be applied. Read from the bytes at hand (the metadata lies in the file's first segments),
// or taken from the capture metadata already read from them.
std::uint16_t orientation_code(const ImageSource& source, const std::uint8_t* data, std::size_t size) {
    if (source.orientation == ExifOrientation::Ignore) return 1;
    // An empty optional falls through to parsing the bytes. Metadata that is there but has no
    // orientation means 1, without a second parse.
    if (source.capture != nullptr && source.capture->has_value()) return (*source.capture)->orientation.value_or(1);
    return read_capture_metadata(data, size).orientation.value_or(1);
}

Result<RgbImage> decode_bytes(const std::uint8_t* data, std::size_t size, const std::string& what,
                              std::uint16_t orientation) {
    image_codec::DecodeReport report;
    VELMORA_ASSIGN_OR_RETURN(RgbImage image, orientation == 1
                                                 ? image_codec::decode(data, size, &report)
                                                 : image_codec::decode_oriented(data, size, orientation, &report));
    warn_if_truncated(report, what);
    return image;
}

void copy_rows(const RgbImage& image, image_codec::RowSink& sink) {
    for (std::uint32_t y = 0; y < image.height; ++y) sink.row(image.row(y));
}

Status decode_bytes_into(const std::uint8_t* data, std::size_t size, const std::string& what, std::uint16_t orientation,
                         image_codec::RowSink& sink) {
    if (orientation != 1) {
        // A displayed picture may begin with the stored one's last row or column: it is placed
        // whole, then streamed.
        VELMORA_ASSIGN_OR_RETURN(RgbImage image, decode_bytes(data, size, what, orientation));
        // The sink gets the size of the turned picture; for the codes that turn by a quarter,
        // width and height are swapped against the stored ones.
        VELMORA_TRY(sink.begin(image.width, image.height));
        copy_rows(image, sink);
        return ok();
    }
    image_codec::DecodeReport report;
    VELMORA_TRY(image_codec::decode_rows(data, size, sink, &report));
    // The report is filled during decoding, so it can be looked at only after the rows have gone
    // to the sink.
    warn_if_truncated(report, what);
    return ok();
}

// Checks the stride and the length before it reads any pixel, then drops row padding and alpha.
Result<RgbImage> copy_raw(const RawImage& raw) {
    const std::uint64_t bpp = (raw.format == RawPixelFormat::Rgba8 || raw.format == RawPixelFormat::Bgra8) ? 4 : 3;
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(raw.width) * bpp;
    // The stride may be larger than a row but not smaller: 100 Rgba8 pixels need at least 400. Row
    // sizes beyond 32 bits are refused, as no stride could hold them.
    if (row_bytes > 0xFFFFFFFFull || raw.stride < row_bytes)
        return fail(EngineError::invalid_stride(raw.stride, raw.width, static_cast<std::size_t>(bpp)));
    // The last row must have its full stride too: 100x10 Rgb8 with stride 320 needs 3200 bytes,
    // though its pixels end at 3180.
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
        // Rgb8 has the output's layout already, so a row is one copy; copying the buffer in one go
        // would take the stride's padding along.
        if (bpp == 3 && !bgr) {
            std::memcpy(out, in, image.row_bytes());
            continue;
        }
        for (std::uint32_t x = 0; x < raw.width; ++x) {
            // Alpha is dropped, not blended. The Bgra8 bytes 10 20 30 255 become the RGB bytes 30
            // 20 10.
            const std::uint8_t* p = in + x * bpp;
            out[3 * x] = bgr ? p[2] : p[0];
            out[3 * x + 1] = p[1];
            out[3 * x + 2] = bgr ? p[0] : p[2];
        }
    }
    return image;
}

// Runs before decoding, so the caller has the capture metadata even when the pixels then fail to
// decode.
void note_capture(const ImageSource& source, const FileBytes& bytes) {
    if (source.capture != nullptr)
        *source.capture = capture_metadata_of_file(bytes.buffer.data(), bytes.size, source.path);
}

}  // namespace

Result<RgbImage> load_image(const ImageSource& source) {
    switch (source.kind) {
        case ImageSource::Kind::Path: {
            VELMORA_ASSIGN_OR_RETURN(FileBytes bytes, read_picture_file(source.path));
            note_capture(source, bytes);
            return decode_bytes(bytes.buffer.data(), bytes.size, source.path.string(),
                                orientation_code(source, bytes.buffer.data(), bytes.size));
        }
        case ImageSource::Kind::Encoded:
            return decode_bytes(source.encoded.data, source.encoded.length, "an in-memory image",
                                orientation_code(source, source.encoded.data, source.encoded.length));
        case ImageSource::Kind::Raw:
            return copy_raw(source.raw);
        // A deep copy, so the result does not depend on the source's picture. The orientation
        // setting has no effect on decoded and raw sources.
        case ImageSource::Kind::Decoded: {
            RgbImage copy = RgbImage::allocate(source.decoded->width, source.decoded->height);
            std::memcpy(copy.pixels.data(), source.decoded->pixels.data(), copy.pixels.size());
            return copy;
        }
    }
    // Reached only when `kind` holds none of the listed values.
    return fail(EngineError::image_decode("unknown image source"));
}

// The pointer leads to the source's own picture or into `storage`, so it is valid only as long as
// that one lives and is not changed. A decoded source is not copied and leaves `storage`
// untouched.
Result<const RgbImage*> full_picture(const ImageSource& source, std::optional<RgbImage>& storage) {
    if (source.kind == ImageSource::Kind::Decoded) return source.decoded;
    VELMORA_ASSIGN_OR_RETURN(storage, load_image(source));
    return &*storage;
}

Status stream_rows(const ImageSource& source, image_codec::RowSink& sink) {
    switch (source.kind) {
        case ImageSource::Kind::Path: {
            VELMORA_ASSIGN_OR_RETURN(FileBytes bytes, read_picture_file(source.path));
            note_capture(source, bytes);
            return decode_bytes_into(bytes.buffer.data(), bytes.size, source.path.string(),
                                     orientation_code(source, bytes.buffer.data(), bytes.size), sink);
        }
        case ImageSource::Kind::Encoded:
            return decode_bytes_into(source.encoded.data, source.encoded.length, "an in-memory image",
                                     orientation_code(source, source.encoded.data, source.encoded.length), sink);
        // Streams straight from the given picture and so avoids the copy that load_image would
        // make.
        case ImageSource::Kind::Decoded:
            VELMORA_TRY(sink.begin(source.decoded->width, source.decoded->height));
            copy_rows(*source.decoded, sink);
            return ok();
        // Raw pixels are converted whole by load_image below, since the sink takes RGB rows
        // without padding.
        case ImageSource::Kind::Raw:
            break;
    }
    VELMORA_ASSIGN_OR_RETURN(RgbImage image, load_image(source));
    VELMORA_TRY(sink.begin(image.width, image.height));
    copy_rows(image, sink);
    return ok();
}

}  // namespace velmora
