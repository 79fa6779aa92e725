// yolov8: anchor-free detectors whose output holds one column per candidate, [4 + C, N]: rows of
// cx, cy, w, h in model-input pixels, then C class scores; no objectness. Class-wise NMS as for
// megadet_v5a.
#include <algorithm>
#include <cmath>
#include <limits>

#include "velmora/number_text.hpp"
#include "vision/decode_box_common.hpp"
#include "vision/suppression.hpp"

namespace velmora {

Result<std::vector<Detection>> decode_yolov8(const OutputMatrix& output, const LabelList& labels,
                                             const DecodeLimits& options, const PreprocessMeta& meta, float threshold,
                                             float iou_threshold) {
    const float t = threshold;
    VELMORA_TRY(check_threshold(t));
    VELMORA_TRY(box_decoding::check_meta(meta));
    if (!std::isfinite(iou_threshold) || iou_threshold < 0.0f || iou_threshold > 1.0f)
        return fail(EngineError::onnx_runtime("yolov8 iou_threshold must be finite and in [0.0, 1.0], got " +
                                              number_text::display(iou_threshold)));
    if (output.rows <= 4)
        return fail(EngineError::onnx_runtime("yolov8 expects [4+C, N], got " + std::to_string(output.rows) + " rows"));
    const std::size_t n = output.cols, classes = output.rows - 4;

    // The values lie field by field, so the checks and the best score of every candidate run along
    // rows: contiguous, branch-free loops the compiler vectorises.
    bool finite = true;
    for (std::size_t i = 0; i < output.rows * n; ++i)
        finite &= std::fabs(output.data[i]) <= std::numeric_limits<float>::max();
    if (!finite) return fail(EngineError::onnx_runtime("yolov8 output contains non-finite values"));
    std::vector<float> best(n, -std::numeric_limits<float>::infinity());
    for (std::size_t c = 0; c < classes; ++c) {
        const float* scores = output.data + (4 + c) * n;
        for (std::size_t i = 0; i < n; ++i) best[i] = std::max(best[i], scores[i]);
    }
    bool in_range = true, positive = true;
    const float* widths = output.data + 2 * n;
    const float* heights = output.data + 3 * n;
    for (std::size_t i = 0; i < n; ++i) {
        in_range &= best[i] >= 0.0f && best[i] <= 1.0f;
        positive &= widths[i] > 0.0f && heights[i] > 0.0f;
    }
    // A class score below 0 anywhere is out of range too, not only a best one.
    for (std::size_t i = 4 * n; i < output.rows * n; ++i) in_range &= output.data[i] >= 0.0f;
    if (!in_range) return fail(EngineError::onnx_runtime("yolov8 output contains scores outside [0.0, 1.0]"));
    if (!positive) return fail(EngineError::onnx_runtime("yolov8 output contains non-positive box size"));

    std::vector<Detection> candidates;
    box_decoding::OutsideBoxes outside("yolov8");
    for (std::size_t i = 0; i < n; ++i) {
        const float confidence = best[i];
        if (confidence < t) continue;
        std::uint32_t k = 0;  // the first class with the best score
        while (output.data[(4 + k) * n + i] != confidence) ++k;
        VELMORA_TRY(box_decoding::add_centre_box(candidates, outside, output.data[i], output.data[n + i], widths[i],
                                                 heights[i], meta, labels, k, confidence, "yolov8"));
    }
    return box_decoding::finish_boxes(std::move(candidates), outside, iou_threshold, options, "yolov8");
}

}  // namespace velmora
