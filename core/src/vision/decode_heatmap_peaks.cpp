// heatmap_peaks: a point detector; local maxima of the location map, classed by the class map.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/tensor_view.hpp"
#include "velmora/number_text.hpp"
#include "vision/detection_decode.hpp"

namespace velmora {
namespace {

// Scans the location map cell by cell and turns each local maximum that reaches the threshold into
// a small box with the best class found at the matching place of the class map. Both maps are
// checked before a cell is read, and the finished list is counted, ordered and capped at the end.
// In adaptive mode the mean of the surrounding window can raise the threshold of a cell.
float window_mean(const OutputMap& map, std::int64_t y, std::int64_t x) {
    const std::int64_t H = map.shape[2], W = map.shape[3];
    float sum = 0.0f;
    int count = 0;
    // The window of up to 5x5 cells is cut at the map border, and the divisor counts the cells
    // really read: 25 well inside the map, 9 in a corner of a large one.
    for (std::int64_t yy = std::max<std::int64_t>(0, y - 2); yy <= std::min(H - 1, y + 2); ++yy)
        for (std::int64_t xx = std::max<std::int64_t>(0, x - 2); xx <= std::min(W - 1, x + 2); ++xx) {
            sum += map.at(0, yy, xx);
            ++count;
        }
    return sum / static_cast<float>(count);
}

}  // namespace

Result<std::vector<Detection>> decode_heatmap_peaks(const OutputMap& loc_map,
                                                    const std::vector<std::int64_t>& loc_shape,
                                                    const OutputMap& cls_map,
                                                    const std::vector<std::int64_t>& cls_shape, const LabelList& labels,
                                                    const DecodeLimits& options, const HeatmapParameters& parameters,
                                                    float threshold) {
    const std::string method = method_name(Postprocessing::Method::HeatmapPeaks);
    const float t = threshold;
    VELMORA_TRY(check_threshold(t));
    VELMORA_TRY(check_loc_map(loc_shape, loc_map.data, method));
    VELMORA_TRY(check_cls_map(cls_shape, cls_map.data, method));
    VELMORA_TRY(check_peak_threshold(parameters.peak_threshold));
    const std::int64_t H = loc_shape[2], W = loc_shape[3];
    const std::int64_t Hc = cls_shape[2], Wc = cls_shape[3];
    if (Hc < H || Wc < W)
        return fail(
            EngineError::onnx_runtime("heatmap_peaks expects cls_map spatial dims >= loc_map dims, got loc_map " +
                                      shape_text(loc_shape) + ", cls_map " + shape_text(cls_shape)));
    const float hs = static_cast<float>(parameters.point_to_box_half_size);
    const float fw = static_cast<float>(W), fh = static_cast<float>(H);
    std::vector<Detection> detections;
    for (std::int64_t y = 0; y < H; ++y) {
        for (std::int64_t x = 0; x < W; ++x) {
            const float v = loc_map.at(0, y, x);
            float e = t;
            if (parameters.adaptive) {
                const float mean = window_mean(loc_map, y, x);
                // The mean can only raise the bar: with t at 0.2, a mean of 0.3 gives 0.3, but a
                // mean of 0.1 leaves 0.2.
                if (mean > t) e = mean;
            }
            if (v < e || !is_peak(loc_map, y, x)) continue;
            const ClassScore best = best_class_at(cls_map, y, x, H, W);
            const std::uint32_t k = best.index;
            const float confidence = v * best.score;
            // The product needs its own test: 0.6 on the location map times a class score of 0.5
            // is 0.3, which a threshold of 0.4 drops.
            if (confidence < t) continue;
            // The map checks prove the values finite, not that they are at most 1.
            if (confidence > 1.0f)
                return fail(EngineError::onnx_runtime("heatmap_peaks output contains scores outside [0.0, 1.0]"));
            const float px = static_cast<float>(x), py = static_cast<float>(y);
            detections.push_back({label_for(labels, k), k, confidence, point_box(px, py, hs, fw, fh)});
        }
    }
    VELMORA_TRY(check_detection_count(detections.size(), method));
    finish_detections(detections, options);
    return detections;
}

}  // namespace velmora
