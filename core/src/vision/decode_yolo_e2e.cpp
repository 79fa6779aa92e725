// yolo_e2e: an end-to-end detector whose rows are finished boxes [x1, y1, x2, y2, score, class].
#include <cmath>

#include "velmora/number_text.hpp"
#include "vision/decode_box_common.hpp"

namespace velmora {

// Turns rows that already hold finished boxes into detections: each row is checked, filtered by
// score, mapped back to fractions of the original picture and labelled. Overlapping boxes are all
// kept, since no suppression runs here. A non-finite value or a score out of range in one row
// fails the whole output, while a box wholly outside the picture is only dropped and counted.
Result<std::vector<Detection>> decode_yolo_e2e(const OutputMatrix& output, const LabelList& labels,
                                               const DecodeLimits& options, const PreprocessMeta& meta,
                                               float threshold) {
    const float t = threshold;
    VELMORA_TRY(check_threshold(t));
    VELMORA_TRY(box_decoding::check_meta(meta));
    if (output.cols != 6)
        return fail(EngineError::onnx_runtime("yolo_e2e expects exactly [N, 6], got " + std::to_string(output.cols) +
                                              " columns"));
    std::vector<Detection> detections;
    box_decoding::OutsideBoxes outside("yolo_e2e");
    for (std::size_t r = 0; r < output.rows; ++r) {
        const float* row = output.data + r * 6;
        for (int c = 0; c < 6; ++c)
            if (!std::isfinite(row[c]))
                return fail(EngineError::onnx_runtime("yolo_e2e output contains non-finite values"));
        const float score = row[4], cls = row[5];
        if (score < 0.0f || score > 1.0f)
            return fail(EngineError::onnx_runtime("yolo_e2e output contains scores outside [0.0, 1.0]"));
        // Rows below the threshold leave before the box and class tests, so a degenerate box or
        // negative class there fails nothing.
        if (score < t) continue;
        const BBox box = box_decoding::back_map(row[0], row[1], row[2], row[3], meta);
        if (box_decoding::degenerate(box)) {
            if (box_decoding::outside_picture(row[0], row[1], row[2], row[3], meta)) {
                outside.count();
                continue;
            }
            return fail(EngineError::onnx_runtime("yolo_e2e output contains degenerate normalized boxes"));
        }
        if (cls < 0.0f)
            return fail(
                EngineError::onnx_runtime("yolo_e2e class_id must be non-negative, got " + number_text::display(cls)));
        // Converting a float of 2^32 or more to a 32-bit integer is undefined, so such a class
        // becomes the largest index; smaller values lose their fraction, 2.7 giving 2.
        const std::uint32_t index = cls >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cls);
        detections.push_back({label_for(labels, index), index, score, box});
    }
    outside.report();
    VELMORA_TRY(check_detection_count(detections.size(), "yolo_e2e"));
    finish_detections(detections, options);
    return detections;
}

}  // namespace velmora
