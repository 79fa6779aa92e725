// Counts and confidence statistics of detection results, overall and per label.
#include "velmora/summary.hpp"

#include <cmath>
#include <limits>

namespace velmora {
namespace {

// Folds the confidences of many results into one running accumulator for the whole set and one per
// label, then turns them into the summary. Image and detection totals come from the lists
// themselves, while the confidence figures leave out NaN values, so the per-label counts can add
// up to less than the detection total.
struct Accumulator {
    std::uint64_t count = 0;
    double sum = 0.0;
    float min = std::numeric_limits<float>::infinity(), max = -std::numeric_limits<float>::infinity();
    void add(float v) {
        ++count;
        sum += v;
        if (v < min) min = v;
        if (v > max) max = v;
    }
    float mean() const { return count == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(count)); }
};

}  // namespace

DetectionSummary summarize_detections(const std::vector<const DetectResult*>& results) {
    DetectionSummary s;
    Accumulator all;
    std::map<std::string, Accumulator> labels;
    s.total_images = results.size();
    for (const DetectResult* result : results) {
        if (!result->detections.empty()) ++s.images_with_detections;
        s.total_detections += result->detections.size();
        for (const Detection& d : result->detections) {
            // A single NaN would turn the sum, and with it the mean, into NaN.
            if (std::isnan(d.confidence)) continue;
            all.add(d.confidence);
            labels[d.label].add(d.confidence);
        }
    }
    s.empty_images = s.total_images - s.images_with_detections;
    // With nothing counted, min and max still hold their infinite seeds, which must not reach the
    // summary.
    if (all.count > 0) {
        s.confidence_min = all.min;
        s.confidence_max = all.max;
        s.confidence_mean = all.mean();
    }
    for (const auto& [label, a] : labels) s.per_category[label] = {a.count, a.mean(), a.min, a.max};
    return s;
}

}  // namespace velmora
