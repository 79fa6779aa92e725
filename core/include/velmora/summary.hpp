// The summary of a batch of detection results.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "velmora/records.hpp"

namespace velmora {

struct CategoryStats {
    std::uint64_t count = 0;
    float confidence_mean = 0, confidence_min = 0, confidence_max = 0;
};

struct DetectionSummary {
    std::uint64_t total_images = 0, images_with_detections = 0, empty_images = 0, total_detections = 0;
    float confidence_min = 0, confidence_max = 0, confidence_mean = 0;
    // Iterates in sorted key order, whatever order the results came in.
    std::map<std::string, CategoryStats> per_category;
};

// The results are borrowed through pointers and must stay alive during the call; the summary
// returned owns its strings and may outlive them.
DetectionSummary summarize_detections(const std::vector<const DetectResult*>& results);

}  // namespace velmora
