// The plain quadratic forms of greedy suppression, kept as the reference that the grid-indexed
// forms must match exactly (tests) and beat (benchmark).
#pragma once

#include <vector>

#include "velmora/records.hpp"
#include "vision/suppression.hpp"

namespace velmora::suppression_oracle {

// Input order decides the winner: an earlier candidate beats a later one of the same label. Only
// kept boxes suppress, so a box overlapping just a suppressed one survives. An overlap equal to
// the threshold suppresses.
inline std::vector<Detection> overlaps(std::vector<Detection> candidates, float iou_threshold) {
    std::vector<Detection> kept;
    for (Detection& candidate : candidates) {
        bool suppressed = false;
        for (const Detection& other : kept)
            if (other.label_id == candidate.label_id && box_iou(other.bbox, candidate.bbox) >= iou_threshold) {
                suppressed = true;
                break;
            }
        if (!suppressed) kept.push_back(std::move(candidate));
    }
    return kept;
}

// Compares centres scaled by iw and ih, whatever the labels, and the earlier detection wins. With
// hs = 3 the limit is 36: centres 5 apart (25) drop the later one, centres exactly 6 apart both
// stay.
inline std::vector<Detection> points(std::vector<Detection> detections, float hs, float iw, float ih) {
    if (hs == 0.0f) return detections;
    const float limit = (2.0f * hs) * (2.0f * hs);
    std::vector<bool> dropped(detections.size(), false);
    for (std::size_t i = 0; i < detections.size(); ++i) {
        // A dropped detection must not drop others.
        if (dropped[i]) continue;
        const BBox& a = detections[i].bbox;
        const float ax = (a.x_min + a.x_max) / 2.0f * iw, ay = (a.y_min + a.y_max) / 2.0f * ih;
        for (std::size_t j = i + 1; j < detections.size(); ++j) {
            const BBox& b = detections[j].bbox;
            const float dx = (b.x_min + b.x_max) / 2.0f * iw - ax, dy = (b.y_min + b.y_max) / 2.0f * ih - ay;
            if (limit > dx * dx + dy * dy) dropped[j] = true;
        }
    }
    // Survivors keep their input order, which an exact comparison relies on.
    std::vector<Detection> kept;
    for (std::size_t i = 0; i < detections.size(); ++i)
        if (!dropped[i]) kept.push_back(detections[i]);
    return kept;
}

}  // namespace velmora::suppression_oracle
