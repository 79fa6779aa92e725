// The dispatch over the postprocessing method's decoder: which output shapes a method accepts when
// a model loads, how a run's outputs become detections or classes, and the peak search of tiled
// point detectors. A new method is a row in velmora/manifest_methods.def, its cases here and in
// audio/sound_decoding.cpp, which decodes sound outputs (the compiler names them), and a decoder
// file of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/tensor_view.hpp"
#include "velmora/manifest.hpp"
#include "velmora/records.hpp"
#include "vision/detection_decode.hpp"

namespace velmora {

// Checks a session's declared outputs against the manifest's postprocessing method (at load).
Status validate_outputs(const std::vector<OutputInfo>& outputs, const ModelManifest& manifest);

// How many classes the model's declared outputs give, where their shapes fix it (not for
// yolo_e2e, whose rows carry a class index, nor along a dynamic axis).
std::optional<std::size_t> declared_class_count(const std::vector<OutputInfo>& outputs, const ModelManifest& manifest);

// A detector's outputs of one run into detections in fractions of the original picture.
Result<std::vector<Detection>> decode_detections(const ModelManifest& manifest, const std::string& model_id,
                                                 const LabelList& labels, const OutputSource& outputs,
                                                 const PreprocessMeta& meta, const DecodeLimits& limits);

// A softmax classifier's outputs of one run into its top-k classes.
Result<std::vector<Classification>> decode_classes(const OutputSource& outputs, const LabelList& labels,
                                                   std::optional<std::uint32_t> top_k);

// One tile's heat maps, copied out of the session's buffers (checked: shapes and finiteness).
struct TileMaps {
    std::vector<std::int64_t> loc_shape, cls_shape;
    std::vector<float> loc, cls;
    bool has_cls = false;
};
Result<TileMaps> copy_tile_maps(const OutputSource& outputs);

// Where a tile lies in the picture, and the picture's size, in pixels.
struct TileGeometry {
    std::uint64_t x = 0, y = 0;
    std::uint32_t tile_width = 0, tile_height = 0;
    std::uint32_t image_width = 0, image_height = 0;
};

// Checks the thresholds of a tiled heat-map model as the single-shot decoder does.
Status check_tiled_thresholds(const Postprocessing& post, float threshold);

// Appends the peaks of one tile at or above `threshold` to `detections`. Only points inside the
// picture count (an edge tile's black padding holds none), a confidence must be above 0, and one
// above 1 fails the picture, as does a total beyond the per-picture cap.
Status collect_tile_peaks(const TileMaps& maps, const TileGeometry& tile, const Postprocessing& post, float threshold,
                          const LabelList& labels, std::vector<Detection>& detections);

// Orders the peaks of all tiles, merges those found twice in overlapping tiles (centres closer
// than the box size) and applies the detection cap.
void finish_tiled_peaks(std::vector<Detection>& detections, const Postprocessing& post, std::uint32_t tile_overlap,
                        std::uint32_t image_width, std::uint32_t image_height, const DecodeLimits& limits);

}  // namespace velmora
