// Metadata check and back-mapping shared by the box decoders (yolo_e2e, megadet_v5a).
#pragma once

#include <algorithm>
#include <cmath>

#include "velmora/log.hpp"
#include "velmora/number_text.hpp"
#include "vision/detection_decode.hpp"
#include "vision/suppression.hpp"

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

// The candidate of a box given by its centre and size in model pixels: appended to `candidates`;
// dropped (and counted) when it lies wholly in the letterbox border; a failure of the picture when
// it collapses to nothing inside it.
inline Status add_centre_box(std::vector<Detection>& candidates, OutsideBoxes& outside, float cx, float cy, float w,
                             float h, const PreprocessMeta& meta, const LabelList& labels, std::uint32_t label_id,
                             float confidence, const char* method) {
    const float x1 = cx - w * 0.5f, y1 = cy - h * 0.5f, x2 = cx + w * 0.5f, y2 = cy + h * 0.5f;
    const BBox box = back_map(x1, y1, x2, y2, meta);
    if (degenerate(box)) {
        if (outside_picture(x1, y1, x2, y2, meta)) {
            outside.count();
            return ok();
        }
        return fail(EngineError::onnx_runtime(std::string(method) + " output contains degenerate normalized boxes"));
    }
    candidates.push_back({label_for(labels, label_id), label_id, confidence, box});
    return ok();
}

// The candidates best first, suppressed class-wise at `iou_threshold`, then cut to the caller's cap.
inline Result<std::vector<Detection>> finish_boxes(std::vector<Detection> candidates, const OutsideBoxes& outside,
                                                   float iou_threshold, const DecodeLimits& options,
                                                   const char* method) {
    outside.report();
    VELMORA_TRY(check_detection_count(candidates.size(), method));
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Detection& a, const Detection& b) { return a.confidence > b.confidence; });
    std::vector<Detection> kept = suppress_overlapping(std::move(candidates), iou_threshold);
    finish_detections(kept, options);
    return kept;
}

}  // namespace velmora::box_decoding
