// Pictures with alpha: RGBA decoding for drawing, and PNG and JPEG encoding of the drawn result.
// clang-format off
#include <cstddef>  // jpeglib.h needs size_t and FILE declared before it
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <spng.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/image_codec.hpp"

namespace velmora::image_codec {
namespace {

bool png_signature(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return size >= 8 && std::memcmp(data, signature, 8) == 0;
}

using SpngContext = std::unique_ptr<spng_ctx, void (*)(spng_ctx*)>;

EngineError png_error(int code) { return EngineError::image_decode(std::string("PNG: ") + spng_strerror(code)); }

}  // namespace

// A PNG is decoded here because decode_rows delivers only three channels and would lose its alpha.
// All other input, including unrecognised bytes, goes through decode_rows, whose error is passed
// on.
Result<RgbaImage> decode_rgba(const std::uint8_t* data, std::size_t size) {
    if (png_signature(data, size)) {
        SpngContext ctx(spng_ctx_new(0), spng_ctx_free);
        if (!ctx) throw std::bad_alloc();
        spng_set_chunk_limits(ctx.get(), 64u << 20, 64u << 20);
        if (int rc = spng_set_png_buffer(ctx.get(), data, size)) return fail(png_error(rc));
        spng_ihdr ihdr{};
        if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return fail(png_error(rc));
        // The product is taken in 64 bits, since 65536 x 65536 would wrap to 0 in 32. It counts
        // three bytes per pixel, as decode_rows does, so both paths accept the same dimensions
        // although the buffer here takes four.
        if (static_cast<std::uint64_t>(ihdr.width) * ihdr.height * 3 > kDecodeLimitBytes)
            return fail(EngineError::image_decode("image of " + std::to_string(ihdr.width) + "x" +
                                                  std::to_string(ihdr.height) +
                                                  " exceeds the decoder memory limit of 536870912 bytes"));
        std::size_t length = 0;
        if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &length)) return fail(png_error(rc));
        RgbaImage image{ihdr.width, ihdr.height, std::vector<std::uint8_t>(length)};
        // SPNG_DECODE_TRNS turns a tRNS chunk into alpha; without it, palette or colour-key
        // transparency would come out opaque.
        if (int rc = spng_decode_image(ctx.get(), image.pixels.data(), length, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
            return fail(png_error(rc));
        return image;
    }
    // Any other picture is opaque: its RGB rows go straight into RGBA, with no whole RGB copy first.
    class RgbaSink final : public RowSink {
       public:
        Status begin(std::uint32_t width, std::uint32_t height) override {
            image.width = width;
            image.height = height;
            image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
            return ok();
        }
        void row(const std::uint8_t* rgb) override {
            // The buffer holds exactly height rows, so a surplus row is dropped rather than
            // written past its end.
            if (next_ >= image.height) return;
            std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(next_++) * image.width * 4;
            for (std::uint32_t x = 0; x < image.width; ++x)
                out[4 * x] = rgb[3 * x], out[4 * x + 1] = rgb[3 * x + 1], out[4 * x + 2] = rgb[3 * x + 2],
                        out[4 * x + 3] = 255;
        }
        RgbaImage image;

       private:
        std::uint32_t next_ = 0;
    } sink;
    // No DecodeReport is passed, so a JPEG that ended early is returned as a success with no sign
    // of it.
    VELMORA_TRY(decode_rows(data, size, sink));
    // A member of a local object is not moved implicitly on return; without std::move the pixels
    // would be copied.
    return std::move(sink.image);
}

// image.pixels must be tightly packed RGBA matching width and height. Failures carry the
// image_decode kind too, and only the text tells them from decoding errors.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
    SpngContext ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    if (!ctx) throw std::bad_alloc();
    auto error = [](int code) {
        return fail(EngineError::image_decode(std::string("PNG encoding: ") + spng_strerror(code)));
    };
    // This has to be set before encoding starts, as it makes libspng collect the output in its own
    // buffer for spng_get_png_buffer.
    if (int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) return error(rc);
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (int rc = spng_set_ihdr(ctx.get(), &ihdr)) return error(rc);
    if (int rc =
            spng_encode_image(ctx.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
        return error(rc);
    std::size_t length = 0;
    int rc = 0;
    // The call hands ownership of the malloc'ed buffer to this function, which copies it and then
    // frees it.
    void* buffer = spng_get_png_buffer(ctx.get(), &length, &rc);
    if (buffer == nullptr) return error(rc);
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    std::free(buffer);
    return bytes;
}

namespace {

// base must stay the first member: libjpeg passes back only a jpeg_error_mgr pointer, which the
// error handler casts to the whole struct.
struct JpegEncodeErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires error_exit not to return, and its default ends the process. The text is
// formatted before the jump because compress destroys cinfo right after it.
void jpeg_encode_error_exit(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegEncodeErrors*>(cinfo->err);
    cinfo->err->format_message(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

// Nothing with a destructor lives in this frame: longjmp leaves it on an error.
bool compress(jpeg_compress_struct& cinfo, JpegEncodeErrors& errors, const RgbaImage& image, int quality,
              std::uint8_t* row, unsigned char** out, unsigned long* out_size) {
    // setjmp returns 0 on the direct call, and 1 when the error handler jumps back here. cinfo
    // starts zeroed, so destroying it is valid even if creating it failed.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, out_size);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first. They also install a standard
    // quality, so jpeg_set_quality has to follow them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the next
    // source row.
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint8_t* in = image.pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) * image.width * 4;
        // Four-byte pixels are packed into three: pixel 2 is read from bytes 8 to 10 and written
        // to 6 to 8. Colours are taken as stored, without blending by alpha.
        for (std::uint32_t x = 0; x < image.width; ++x)
            row[3 * x] = in[4 * x], row[3 * x + 1] = in[4 * x + 1], row[3 * x + 2] = in[4 * x + 2];
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

// The row, output pointer and size live in this frame, so they outlast a longjmp out of compress.
// The pixels must cover width * height * 4 bytes, as compress reads them unchecked.
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality) {
    jpeg_compress_struct cinfo{};
    JpegEncodeErrors errors{};
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jpeg_encode_error_exit;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 3 + 64);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool done = compress(cinfo, errors, image, quality, row.data(), &buffer, &size);
    // libjpeg's memory destination allocates with malloc, hence std::free. Owning the buffer
    // before the copy below releases it even if the vector throws.
    std::unique_ptr<unsigned char, void (*)(void*)> owned(buffer, std::free);
    if (!done) return fail(EngineError::image_decode(std::string("JPEG encoding: ") + errors.message));
    return std::vector<std::uint8_t>(buffer, buffer + size);
}

}  // namespace velmora::image_codec
