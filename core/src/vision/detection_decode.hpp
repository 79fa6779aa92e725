// Detector outputs into detections. One decoder per postprocessing method; every value of the
// model output is checked and a malformed row fails the whole picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/error.hpp"
#include "velmora/manifest.hpp"
#include "velmora/records.hpp"
#include "vision/image_preprocess.hpp"

namespace velmora {

// Row-major rows x cols matrix of f32 read in place.
struct OutputMatrix {
    const float* data;
    std::size_t rows;
    std::size_t cols;
    float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
};

// Row-major 4-D map [n, c, h, w] read in place.
struct OutputMap {
    const float* data;
    std::int64_t shape[4];
    float at(std::int64_t c, std::int64_t y, std::int64_t x) const { return data[(c * shape[2] + y) * shape[3] + x]; }
};

// What the caller may ask of a decoder: a confidence threshold in place of the manifest's, and a
// cap on the number of detections kept. The decoders take the threshold resolved
// (confidence_threshold_for) and use only the cap from here.
struct DecodeLimits {
    std::optional<float> threshold;
    std::optional<std::uint32_t> max_detections;
};

std::string label_for(const LabelList& labels, std::uint32_t index);

// Checks a confidence threshold (finite, within [0, 1]).
Status check_threshold(float threshold);

// Local-maximum test on channel 0 of `map` (earlier neighbours may tie, later ones must be lower).
bool is_peak(const OutputMap& map, std::int64_t y, std::int64_t x);

struct ClassScore {
    std::uint32_t index;
    float score;
};

// Best class of the class-map cell that covers cell (y, x) of a loc_map of `loc_height` x
// `loc_width` cells (the same cell when the maps agree in size, else scaled down by integer
// arithmetic); the first of equal maxima wins.
ClassScore best_class_at(const OutputMap& cls_map, std::int64_t y, std::int64_t x, std::int64_t loc_height,
                         std::int64_t loc_width);

// Shape and finiteness checks of heat-map outputs; `method` names the caller in messages.
Status check_loc_map(const std::vector<std::int64_t>& shape, const float* data, const std::string& method);
Status check_cls_map(const std::vector<std::int64_t>& shape, const float* data, const std::string& method);

// The box of a point detection: `half_size` pixels each way around (px, py) in a picture of
// width x height pixels, as fractions clamped to [0, 1].
BBox point_box(float px, float py, float half_size, float width, float height);

// What one picture may return at most: far above any real detector, low enough that a broken
// model cannot exhaust memory with millions of rows.
inline constexpr std::size_t kMaxDetectionsPerPicture = 100'000;

// Fails when a decoder found more detections for one picture than the cap above.
Status check_detection_count(std::size_t count, const std::string& method);

// Checks a heat-map peak threshold (finite, within [0, 1]).
Status check_peak_threshold(float threshold);

// Stable sort by confidence, highest first, then truncation to max_detections.
void finish_detections(std::vector<Detection>& detections, const DecodeLimits& options);

Result<std::vector<Detection>> decode_yolo_e2e(const OutputMatrix& output, const LabelList& labels,
                                               const DecodeLimits& options, const PreprocessMeta& meta,
                                               float threshold);

Result<std::vector<Detection>> decode_megadet_v5a(const OutputMatrix& output, const LabelList& labels,
                                                  const DecodeLimits& options, const PreprocessMeta& meta,
                                                  float threshold, float iou_threshold);

// Anchor-free detectors (YOLOv8-family exports): `output` is fields x candidates, [4 + C, N], each
// column a candidate [cx, cy, w, h, C class scores] in model-input pixels, without objectness.
Result<std::vector<Detection>> decode_yolov8(const OutputMatrix& output, const LabelList& labels,
                                             const DecodeLimits& options, const PreprocessMeta& meta, float threshold,
                                             float iou_threshold);

struct HeatmapParameters {
    float peak_threshold = 0;
    bool adaptive = false;
    std::uint32_t point_to_box_half_size = 0;
};

Result<std::vector<Detection>> decode_heatmap_peaks(const OutputMap& loc_map,
                                                    const std::vector<std::int64_t>& loc_shape,
                                                    const OutputMap& cls_map,
                                                    const std::vector<std::int64_t>& cls_shape, const LabelList& labels,
                                                    const DecodeLimits& options, const HeatmapParameters& parameters,
                                                    float threshold);

}  // namespace velmora
