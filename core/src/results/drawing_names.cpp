// What the drawings of one visualize or visualize_audio call are named, and what they show.
#include "velmora/render.hpp"

namespace velmora {

// Tries stem, then stem_2, stem_3 and so on until the path is new to taken_, then records it so a
// later claim cannot get it. The disk is not consulted.
std::filesystem::path DrawingNames::claim(const std::filesystem::path& folder, const std::string& stem,
                                          const std::string& suffix) {
    std::filesystem::path name = folder / (stem + suffix);
    for (unsigned number = 2; taken_.count(name) != 0; ++number)
        name = folder / (stem + "_" + std::to_string(number) + suffix);
    taken_.insert(name);
    return name;
}

// Works on a copy and keeps the order. The negated comparison also drops a NaN confidence.
DetectResult keep_confident(const DetectResult& result, float threshold) {
    DetectResult kept = result;
    std::erase_if(kept.detections, [&](const Detection& d) { return !(d.confidence >= threshold); });
    return kept;
}

// Judges by the detector's confidence; the classification's plays no part.
PipelineResult keep_confident(const PipelineResult& result, float threshold) {
    PipelineResult kept = result;
    std::erase_if(kept.detections, [&](const PipelineDetection& p) { return !(p.detection.confidence >= threshold); });
    return kept;
}

}  // namespace velmora
