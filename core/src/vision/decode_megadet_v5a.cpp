// megadet_v5a: YOLOv5-style rows [cx, cy, w, h, objectness, class scores...] with class-wise NMS.
#include <algorithm>
#include <cmath>
#include <limits>

#include "velmora/number_text.hpp"
#include "vision/decode_box_common.hpp"

namespace velmora {
namespace {

float iou(const BBox& a, const BBox& b) {
    const float area_a = std::max(0.0f, a.x_max - a.x_min) * std::max(0.0f, a.y_max - a.y_min);
    const float area_b = std::max(0.0f, b.x_max - b.x_min) * std::max(0.0f, b.y_max - b.y_min);
    const float iw = std::max(0.0f, std::min(a.x_max, b.x_max) - std::max(a.x_min, b.x_min));
    const float ih = std::max(0.0f, std::min(a.y_max, b.y_max) - std::max(a.y_min, b.y_min));
    const float intersection = iw * ih;
    const float union_area = area_a + area_b - intersection;
    return union_area <= 0.0f ? 0.0f : intersection / union_area;
}

}  // namespace

Result<std::vector<Detection>> decode_megadet_v5a(const OutputMatrix& output, const LabelList& labels,
                                                  const DecodeLimits& options, const PreprocessMeta& meta,
                                                  float default_threshold, float iou_threshold) {
    const float t = options.threshold.value_or(default_threshold);
    VELMORA_TRY(check_threshold(t));
    VELMORA_TRY(box_decoding::check_meta(meta));
    if (!std::isfinite(iou_threshold) || iou_threshold < 0.0f || iou_threshold > 1.0f)
        return fail(EngineError::onnx_runtime("megadet_v5a iou_threshold must be finite and in [0.0, 1.0], got " +
                                              number_text::display(iou_threshold)));
    if (output.cols <= 5)
        return fail(
            EngineError::onnx_runtime("megadet_v5a expects [N, 5+C], got " + std::to_string(output.cols) + " columns"));
    std::vector<Detection> candidates;
    for (std::size_t r = 0; r < output.rows; ++r) {
        const float* row = output.data + r * output.cols;
        // Branch-free passes the compiler vectorises: every row is checked, most are then dropped.
        bool finite = true;
        for (std::size_t c = 0; c < output.cols; ++c) finite &= std::fabs(row[c]) <= std::numeric_limits<float>::max();
        if (!finite) return fail(EngineError::onnx_runtime("megadet_v5a output contains non-finite values"));
        float best = -std::numeric_limits<float>::infinity();
        for (std::size_t c = 5; c < output.cols; ++c) best = std::max(best, row[c]);
        std::uint32_t k = 0;  // the first class with the best score
        while (row[5 + k] != best) ++k;
        const float objectness = row[4];
        if (objectness < 0.0f || objectness > 1.0f || best < 0.0f || best > 1.0f)
            return fail(EngineError::onnx_runtime("megadet_v5a output contains scores outside [0.0, 1.0]"));
        const float w = row[2], h = row[3];
        if (w <= 0.0f || h <= 0.0f)
            return fail(EngineError::onnx_runtime("megadet_v5a output contains non-positive box size"));
        const float confidence = objectness * best;
        if (confidence < t) continue;
        const float cx = row[0], cy = row[1];
        const BBox box = box_decoding::back_map(cx - w * 0.5f, cy - h * 0.5f, cx + w * 0.5f, cy + h * 0.5f, meta);
        if (box_decoding::degenerate(box))
            return fail(EngineError::onnx_runtime("megadet_v5a output contains degenerate normalized boxes"));
        candidates.push_back({label_for(labels, k), k, confidence, box});
    }
    VELMORA_TRY(check_detection_count(candidates.size(), "megadet_v5a"));
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Detection& a, const Detection& b) { return a.confidence > b.confidence; });
    std::vector<Detection> kept;
    for (Detection& candidate : candidates) {
        bool suppressed = false;
        for (const Detection& other : kept) {
            if (other.label_id == candidate.label_id && iou(other.bbox, candidate.bbox) >= iou_threshold) {
                suppressed = true;
                break;
            }
        }
        if (!suppressed) kept.push_back(std::move(candidate));
    }
    finish_detections(kept, options);
    return kept;
}

}  // namespace velmora
