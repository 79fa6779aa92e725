// Metadata check and back-mapping shared by the box decoders (yolo_e2e, megadet_v5a).
#pragma once

#include <algorithm>
#include <cmath>

#include "velmora/log.hpp"
#include "velmora/number_text.hpp"
#include "vision/detection_decode.hpp"

namespace velmora::box_decoding {

inline Status check_meta(const PreprocessMeta& meta) {
    using number_text::display;
    if (meta.orig_width == 0 || meta.orig_height == 0)
        return fail(EngineError::onnx_runtime(
            "preprocess metadata has zero original dimensions: " + std::to_string(meta.orig_width) + "x" +
            std::to_string(meta.orig_height)));
    if (!std::isfinite(meta.scale) || !(meta.scale > 0.0f))
        return fail(EngineError::onnx_runtime("preprocess metadata scale must be finite and positive, got " +
                                              display(meta.scale)));
    if (!std::isfinite(meta.pad_x) || !std::isfinite(meta.pad_y))
        return fail(EngineError::onnx_runtime("preprocess metadata padding must be finite, got (" +
                                              display(meta.pad_x) + ", " + display(meta.pad_y) + ")"));
    return ok();
}

// Model-input pixels to fractions of the original picture, clamped to [0, 1].
inline BBox back_map(float x1, float y1, float x2, float y2, const PreprocessMeta& meta) {
    const float w = static_cast<float>(meta.orig_width), h = static_cast<float>(meta.orig_height);
    auto map_x = [&](float x) { return std::min(std::max(((x - meta.pad_x) / meta.scale) / w, 0.0f), 1.0f); };
    auto map_y = [&](float y) { return std::min(std::max(((y - meta.pad_y) / meta.scale) / h, 0.0f), 1.0f); };
    return {map_x(x1), map_y(y1), map_x(x2), map_y(y2)};
}

inline bool degenerate(const BBox& b) { return !(b.x_max > b.x_min) || !(b.y_max > b.y_min); }

// A box whose corners are in order in model pixels but that covers no part of the picture: it lies
// wholly in the letterbox border (or beyond the input). Clamping collapses it, yet it describes no
// part of the picture, so the decoders drop it instead of failing the picture; a low-confidence box
// there is common at the thresholds of batch runs.
inline bool outside_picture(float x1, float y1, float x2, float y2, const PreprocessMeta& meta) {
    if (!(x2 > x1) || !(y2 > y1)) return false;  // corners out of order: a malformed row, not this case
    const float w = static_cast<float>(meta.orig_width), h = static_cast<float>(meta.orig_height);
    const float left = ((x1 - meta.pad_x) / meta.scale) / w, right = ((x2 - meta.pad_x) / meta.scale) / w;
    const float top = ((y1 - meta.pad_y) / meta.scale) / h, bottom = ((y2 - meta.pad_y) / meta.scale) / h;
    return right <= 0.0f || left >= 1.0f || bottom <= 0.0f || top >= 1.0f;
}

// Counts the boxes dropped by outside_picture; report() logs them once per decoded output.
class OutsideBoxes {
   public:
    explicit OutsideBoxes(const char* method) : method_(method) {}
    void count() { ++count_; }
    void report() const {
        if (count_ > 0)
            log::debug("velmora_engine::decode",
                       std::string(method_) + " dropped " + std::to_string(count_) +
                           " box(es) lying wholly outside the picture (in the letterbox border)",
                       {{"dropped_boxes", static_cast<std::uint64_t>(count_)}});
    }

   private:
    const char* method_;
    std::size_t count_ = 0;
};

}  // namespace velmora::box_decoding
