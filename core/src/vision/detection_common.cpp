// Rules shared by the detection decoders: labels, thresholds, peaks, heat-map checks, ordering.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/tensor_view.hpp"
#include "velmora/number_text.hpp"
#include "vision/detection_decode.hpp"

namespace velmora {

// Supplies the checks, look-ups and final ordering that the detection decoders call around their
// own loops. The map checks must pass before is_peak and best_class_at are used, as these rely on
// non-empty maps with finite values. Once a list is complete, its size is checked first and then
// it is sorted and cut. A class index beyond the labels is not a failure: with 3 labels, index 7
// gives "unknown_7".
std::string label_for(const LabelList& labels, std::uint32_t index) {
    if (index < labels.size()) return labels[index];
    return "unknown_" + std::to_string(index);
}

Status check_threshold(float threshold) {
    // NaN would pass both range comparisons, so the finite test is what rejects it.
    if (!std::isfinite(threshold) || threshold < 0.0f || threshold > 1.0f)
        return fail(EngineError::onnx_runtime("confidence threshold must be finite and in [0.0, 1.0], got " +
                                              number_text::display(threshold)));
    return ok();
}

// The limit itself is still accepted. The decoders call this before the caller's cap is applied,
// so a small cap does not rescue an oversized list.
Status check_detection_count(std::size_t count, const std::string& method) {
    if (count <= kMaxDetectionsPerPicture) return ok();
    return fail(EngineError::onnx_runtime(method + " output gives " + std::to_string(count) +
                                          " detections for one picture, more than the limit of " +
                                          std::to_string(kMaxDetectionsPerPicture)));
}

Status check_peak_threshold(float p) {
    if (!std::isfinite(p) || p < 0.0f || p > 1.0f)
        return fail(EngineError::onnx_runtime("heatmap_peaks peak_threshold must be finite and in [0.0, 1.0], got " +
                                              number_text::display(p)));
    return ok();
}

// Compares a cell with its up to eight neighbours; those off the map are skipped, so a border cell
// can be a peak.
bool is_peak(const OutputMap& map, std::int64_t y, std::int64_t x) {
    const std::int64_t H = map.shape[2], W = map.shape[3];
    if (y < 0 || x < 0 || y >= H || x >= W) return false;
    const float v = map.at(0, y, x);
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            if (dy == 0 && dx == 0) continue;
            const std::int64_t ny = y + dy, nx = x + dx;
            if (ny < 0 || nx < 0 || ny >= H || nx >= W) continue;
            const float neighbour = map.at(0, ny, nx);
            const bool earlier = dy < 0 || (dy == 0 && dx < 0);
            // Ties are settled by scan order: a cell may equal an earlier neighbour but must beat
            // a later one. Of two adjacent cells both at 0.5, the first is rejected and the second
            // can stay, so one flat pair never gives two peaks.
            if (earlier ? v < neighbour : v <= neighbour) return false;
        }
    }
    return true;
}

ClassScore best_class_at(const OutputMap& cls_map, std::int64_t y, std::int64_t x, std::int64_t loc_height,
                         std::int64_t loc_width) {
    const std::int64_t C = cls_map.shape[1], Hc = cls_map.shape[2], Wc = cls_map.shape[3];
    // Scales the location row to the class map in whole numbers: row 3 of 4 lands on row 6 of 8.
    // Columns follow the same rule.
    const std::int64_t r = Hc == loc_height ? y : std::min(Hc - 1, y * Hc / loc_height);
    const std::int64_t c = Wc == loc_width ? x : std::min(Wc - 1, x * Wc / loc_width);
    // Starting below every finite score lets a class win even when all scores are negative; the
    // strict comparison keeps the lowest index on a tie.
    ClassScore best{0, -std::numeric_limits<float>::infinity()};
    for (std::int64_t k = 0; k < C; ++k) {
        const float score = cls_map.at(k, r, c);
        if (score > best.score) best = {static_cast<std::uint32_t>(k), score};
    }
    return best;
}

namespace {
bool all_finite(const float* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(data[i])) return false;
    return true;
}
std::size_t count_of(const std::vector<std::int64_t>& shape) {
    std::size_t n = 1;
    for (std::int64_t d : shape) n *= static_cast<std::size_t>(d);
    return n;
}
}  // namespace

Status check_loc_map(const std::vector<std::int64_t>& shape, const float* data, const std::string& method) {
    if (shape.size() != 4 || shape[0] != 1 || shape[1] != 1 || shape[2] <= 0 || shape[3] <= 0)
        return fail(EngineError::onnx_runtime(method + " expects loc_map shape [1, 1, H, W] with non-empty H/W, got " +
                                              shape_text(shape)));
    // The shape test above has to come first: count_of casts each dimension to unsigned, so a
    // negative one would become a huge count and the scan would run past the data.
    if (!all_finite(data, count_of(shape)))
        return fail(EngineError::onnx_runtime(method + " loc_map contains non-finite values"));
    return ok();
}

Status check_cls_map(const std::vector<std::int64_t>& shape, const float* data, const std::string& method) {
    if (shape.size() != 4 || shape[0] != 1 || shape[1] <= 0 || shape[2] <= 0 || shape[3] <= 0)
        return fail(EngineError::onnx_runtime(
            method + " expects cls_map shape [1, C, H, W] with non-empty C/H/W, got " + shape_text(shape)));
    if (!all_finite(data, count_of(shape)))
        return fail(EngineError::onnx_runtime(method + " cls_map contains non-finite values"));
    return ok();
}

// Builds a square around a point and divides by the map size, cutting what passes the edge: x 0
// with half size 2 on width 100 spans 0 to 0.02.
BBox point_box(float px, float py, float half_size, float width, float height) {
    return {std::clamp((px - half_size) / width, 0.0f, 1.0f), std::clamp((py - half_size) / height, 0.0f, 1.0f),
            std::min((px + half_size) / width, 1.0f), std::min((py + half_size) / height, 1.0f)};
}

void finish_detections(std::vector<Detection>& detections, const DecodeLimits& options) {
    // Stable, so detections of equal confidence keep the order in which they were added.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.confidence > b.confidence; });
    // Cutting after the sort removes the weakest; without a cap all stay, and a cap of 0 empties
    // the list.
    if (options.max_detections && detections.size() >= *options.max_detections)
        detections.resize(*options.max_detections);
}

}  // namespace velmora
