// megadet_v5a: YOLOv5-style rows [cx, cy, w, h, objectness, class scores...] with class-wise NMS.
#include <algorithm>
#include <cmath>
#include <limits>

#include "velmora/number_text.hpp"
#include "vision/decode_box_common.hpp"
#include "vision/suppression.hpp"

namespace velmora {

Result<std::vector<Detection>> decode_megadet_v5a(const OutputMatrix& output, const LabelList& labels,
                                                  const DecodeLimits& options, const PreprocessMeta& meta,
                                                  float threshold, float iou_threshold) {
    const float t = threshold;
    VELMORA_TRY(check_threshold(t));
    VELMORA_TRY(box_decoding::check_meta(meta));
    if (!std::isfinite(iou_threshold) || iou_threshold < 0.0f || iou_threshold > 1.0f)
        return fail(EngineError::onnx_runtime("megadet_v5a iou_threshold must be finite and in [0.0, 1.0], got " +
                                              number_text::display(iou_threshold)));
    if (output.cols <= 5)
        return fail(
            EngineError::onnx_runtime("megadet_v5a expects [N, 5+C], got " + std::to_string(output.cols) + " columns"));
    std::vector<Detection> candidates;
    box_decoding::OutsideBoxes outside("megadet_v5a");
    for (std::size_t r = 0; r < output.rows; ++r) {
        const float* row = output.data + r * output.cols;
        // One branch-free pass the compiler vectorises checks every value of the row and finds the
        // best class score; most rows are then dropped, and only a kept row looks for its class.
        bool finite = true;
        for (std::size_t c = 0; c < 5; ++c) finite &= std::fabs(row[c]) <= std::numeric_limits<float>::max();
        float best = -std::numeric_limits<float>::infinity();
        for (std::size_t c = 5; c < output.cols; ++c) {
            finite &= std::fabs(row[c]) <= std::numeric_limits<float>::max();
            best = std::max(best, row[c]);
        }
        if (!finite) return fail(EngineError::onnx_runtime("megadet_v5a output contains non-finite values"));
        const float objectness = row[4];
        if (objectness < 0.0f || objectness > 1.0f || best < 0.0f || best > 1.0f)
            return fail(EngineError::onnx_runtime("megadet_v5a output contains scores outside [0.0, 1.0]"));
        const float w = row[2], h = row[3];
        if (w <= 0.0f || h <= 0.0f)
            return fail(EngineError::onnx_runtime("megadet_v5a output contains non-positive box size"));
        const float confidence = objectness * best;
        if (confidence < t) continue;
        std::uint32_t k = 0;  // the first class with the best score
        while (row[5 + k] != best) ++k;
        VELMORA_TRY(box_decoding::add_centre_box(candidates, outside, row[0], row[1], w, h, meta, labels, k, confidence,
                                                 "megadet_v5a"));
    }
    return box_decoding::finish_boxes(std::move(candidates), outside, iou_threshold, options, "megadet_v5a");
}

}  // namespace velmora
