// Fitting a picture to a model input: letterbox or plain resize, streamed from the decoder
// through the resizer into the tensor planes.
#include <algorithm>
#include <cmath>
#include <optional>

#include "vision/image_preprocess.hpp"
#include "vision/resize.hpp"
#include "vision/tensor_planes.hpp"

namespace velmora {

// The method is copied even when the manifest has no image section, so that refuse_audio can judge
// it later; the other fields then keep their defaults. input_size is ordered width, then height.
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

namespace {

// Fits a picture to the model input as its rows arrive: resize (streaming), normalise, and write
// into the planes, so the full-resolution picture is never needed in memory.
class TensorSink final : public image_codec::RowSink {
   public:
    // The config is held by reference and must outlive the sink. The normalisation levels are
    // worked out once here and reused for each row.
    explicit TensorSink(const ImagePreprocessConfig& config)
        : config_(config), levels_(normalisation_levels(config.normalization)) {}

    // Has to run before the first row: it allocates the tensor, fixes where the picture goes
    // inside it and creates the resizer that row() pushes to.
    Status begin(std::uint32_t width, std::uint32_t height) override {
        if (width == 0 || height == 0) return fail(EngineError::image_decode("Image has zero width or height"));
        const std::uint32_t W = config_.input_width, H = config_.input_height;
        std::size_t bytes = 0;
        // Three float planes of W x H, with both multiplications checked so that a huge input size
        // cannot wrap to a small allocation. A 640x640 input takes 640 * 640 * 12 = 4915200 bytes.
        if (__builtin_mul_overflow(static_cast<std::size_t>(W), static_cast<std::size_t>(H), &bytes) ||
            __builtin_mul_overflow(bytes, std::size_t{3 * sizeof(float)}, &bytes))
            return fail(EngineError::image_decode("image tensor size 3x" + std::to_string(H) + "x" + std::to_string(W) +
                                                  " overflows"));
        result_.tensor = PooledBuffer(bytes);
        result_.meta.orig_width = width;
        result_.meta.orig_height = height;
        std::uint32_t nw = W, nh = H;
        switch (config_.method) {
            case Preprocessing::Method::Resize:          // stretched to the input size
            case Preprocessing::Method::MelSpectrogram:  // sound inputs are refused before this
            case Preprocessing::Method::RawAudio:
                break;
            case Preprocessing::Method::Letterbox: {
                const float w = static_cast<float>(width), h = static_cast<float>(height);
                // The smaller ratio makes the whole picture fit. For 3000x2000 into 640x640 it is
                // min(0.2133, 0.32) = 0.2133, which gives 640x427.
                const float scale = std::min(static_cast<float>(W) / w, static_cast<float>(H) / h);
                // At least one pixel is kept, since a 10000x4 picture would otherwise round to
                // height 0 in a 640x640 input. The upper bound keeps the unsigned W - nw and H -
                // nh below from wrapping.
                nw = static_cast<std::uint32_t>(std::clamp(std::round(w * scale), 1.0f, static_cast<float>(W)));
                nh = static_cast<std::uint32_t>(std::clamp(std::round(h * scale), 1.0f, static_cast<float>(H)));
                result_.meta.scale = scale;
                result_.meta.pad_x = static_cast<float>(W - nw) * 0.5f;
                result_.meta.pad_y = static_cast<float>(H - nh) * 0.5f;
                // Floor horizontally, ceiling vertically: an odd remainder puts the extra border column
                // on the right and the extra border row above.
                left_ = static_cast<std::uint32_t>(std::floor(result_.meta.pad_x));
                // With 427 of 640 rows used, 213 are left and pad_y is 106.5, so 107 border rows
                // go above and 106 below.
                top_ = static_cast<std::uint32_t>(std::ceil(result_.meta.pad_y));
                fill_border(result_.tensor.as<float>(), W, H, left_, top_, nw, nh, config_.pad_value);
                break;
            }
        }
        resized_height_ = nh;
        float* tensor = result_.tensor.as<float>();
        // The callback captures `this` and the tensor pointer, so the sink must stay in place and
        // keep its tensor while rows arrive. It receives finished rows numbered from 0 in the
        // resized picture; left_ and top_ shift them past the border.
        resize_.emplace(width, height, nw, nh, [this, tensor, nw, W, H](std::uint32_t y, const std::uint8_t* rgb) {
            write_plane_row(rgb, nw, y, levels_, config_.channel_order, tensor, W, H, left_, top_);
        });
        return ok();
    }

    // Rows must come in order from the top and on the thread that called begin, because the
    // resizer counts them itself and works in thread-local scratch.
    void row(const std::uint8_t* rgb) override { resize_->push(rgb); }

    // Call once, after the last row, since the result is moved out. A missing begin or any output
    // row not yet written is an error, so a partly filled tensor is not handed on.
    Result<PreprocessedImage> finish() {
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

Status refuse_audio(const ImagePreprocessConfig& config) {
    if (method_info(config.method).medium == MethodMedium::Audio) {
        const char* name = method_name(config.method);
        return fail(
            EngineError::invalid_manifest(std::string(name) + " preprocessing cannot be used with image preprocess()"));
    }
    return ok();
}

}  // namespace

// Audio methods are refused before the source is opened, so the sink's switch does not meet them.
Result<PreprocessedImage> preprocess_image(const ImageSource& source, const ImagePreprocessConfig& config) {
    VELMORA_TRY(refuse_audio(config));
    TensorSink sink(config);
    VELMORA_TRY(stream_rows(source, sink));
    return sink.finish();
}

}  // namespace velmora
