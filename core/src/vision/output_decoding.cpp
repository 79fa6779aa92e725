/*
 * Checks a model's outputs against the postprocessing method of its manifest and turns the tensors
 * into detections or classes. validate_outputs and declared_class_count see only declared
 * dimensions, where a negative one is dynamic; decode_detections and decode_classes read real
 * tensors and pass them to the scoring or suppression code. Tiled detection goes in steps:
 * copy_tile_maps keeps the maps of one tile, collect_tile_peaks appends its peaks to a shared list
 * in picture coordinates, and finish_tiled_peaks sorts, merges and cuts that list after the last
 * tile.
 */
#include "vision/output_decoding.hpp"

#include <algorithm>

#include "vision/classification_scoring.hpp"
#include "vision/suppression.hpp"

namespace velmora {
namespace {

// Refuses only 0: a negative dimension is dynamic and gets its size when the model runs.
bool positive_or_dynamic(std::int64_t d) { return d > 0 || d < 0; }

// Whether declared dimensions fit [N, C] or [1, N, C]. With `exactly_six` C must be 6; otherwise 6
// is the minimum, four box values, a score and one class. A C of 85 thus passes for megadet_v5a
// and not for yolo_e2e. A dynamic C passes in both cases.
bool box_rows_accepted(const std::vector<std::int64_t>& d, bool exactly_six) {
    const std::size_t rank = d.size();
    if (rank != 2 && rank != 3) return false;
    const std::int64_t last = d.back();
    if (exactly_six ? !(last == 6 || last < 0) : !(last < 0 || last >= 6)) return false;
    if (rank == 3) return (d[0] == 1 || d[0] < 0) && positive_or_dynamic(d[1]);
    return positive_or_dynamic(d[0]);
}

// Output 0 of a box detector as rows: [1, N, C] loses its batch axis, [N, C] is used as it is.
Result<OutputMatrix> box_rows(const OutputSource& outputs, const char* method) {
    // Tested before tensor(0) is asked for, so that a session without outputs gets an error that
    // names the method.
    if (outputs.size() == 0)
        return fail(EngineError::onnx_runtime(std::string(method) + " session returned no outputs"));
    VELMORA_ASSIGN_OR_RETURN(TensorView view, outputs.tensor(0));
    const auto& s = view.shape;
    if (s.size() == 3) {
        // Only an empty batch is refused here. With a larger one the matrix spans the first s[1] x
        // s[2] values, the first picture of the batch; box_fields refuses that case for its own
        // method.
        if (s[0] == 0)
            return fail(
                EngineError::onnx_runtime(std::string(method) + " output has an empty batch: " + shape_text(s)));
        // Points at the tensor's data without copying it, so the matrix must not be used after the
        // output is gone.
        return OutputMatrix{view.data, static_cast<std::size_t>(s[1]), static_cast<std::size_t>(s[2])};
    }
    if (s.size() == 2) return OutputMatrix{view.data, static_cast<std::size_t>(s[0]), static_cast<std::size_t>(s[1])};
    return fail(EngineError::onnx_runtime(std::string("Unexpected ") + method + " output shape: " + shape_text(s)));
}

// [1, 4 + C, N] or [4 + C, N]: at least one class, any number of candidates.
bool box_fields_accepted(const std::vector<std::int64_t>& d) {
    const std::size_t rank = d.size();
    if (rank != 2 && rank != 3) return false;
    if (rank == 3 && !(d[0] == 1 || d[0] < 0)) return false;
    // Counting from the end serves both ranks: [1, 84, 8400] and [84, 8400] both give 84 fields, 4
    // for the box and 80 classes.
    const std::int64_t fields = d[rank - 2];
    return (fields < 0 || fields >= 5) && positive_or_dynamic(d[rank - 1]);
}

// Output 0 of an anchor-free detector as fields x candidates: [1, F, N] loses its batch axis.
Result<OutputMatrix> box_fields(const OutputSource& outputs, const char* method) {
    // The same unpacking as for rows, but here the matrix rows are fields and its columns are
    // candidates.
    VELMORA_ASSIGN_OR_RETURN(OutputMatrix matrix, box_rows(outputs, method));
    if (outputs.size() > 0) {
        VELMORA_ASSIGN_OR_RETURN(TensorView view, outputs.tensor(0));
        if (view.shape.size() == 3 && view.shape[0] != 1)
            return fail(EngineError::onnx_runtime(std::string(method) + " expects a batch of one, got " +
                                                  shape_text(view.shape)));
    }
    return matrix;
}

// The rank test is what lets as_map and the tiled code index shape[0] to shape[3] without looking
// again.
Result<TensorView> four_dimensional(const OutputSource& outputs, std::size_t index) {
    VELMORA_ASSIGN_OR_RETURN(TensorView view, outputs.tensor(index));
    if (view.shape.size() != 4)
        return fail(EngineError::onnx_runtime("output " + std::to_string(index) + " has shape " +
                                              shape_text(view.shape) + ", expected 4 dimensions"));
    return view;
}

// Needs a view of rank 4, as four_dimensional returns it; the data is shared, not copied.
OutputMap as_map(const TensorView& view) {
    return {view.data, {view.shape[0], view.shape[1], view.shape[2], view.shape[3]}};
}

}  // namespace

// Looks at one output, the first unless an audio classifier has several, and accepts or refuses it
// by the method's expected shape. Dynamic dimensions pass here, so the decoders check the real
// shapes again.
Status validate_outputs(const std::vector<OutputInfo>& outputs, const ModelManifest& manifest) {
    const Postprocessing::Method method = manifest.postprocessing.method;
    if (outputs.empty())
        return fail(EngineError::output_shape_mismatch(manifest.id, "no outputs", method_name(method)));
    const OutputInfo* probed = &outputs.front();
    // With several outputs the position says nothing about which one holds the scores, so the name
    // `label` is required. A single output is taken under any name.
    if (outputs.size() > 1 && manifest.preprocessing.is_audio() && method == Postprocessing::Method::Softmax) {
        probed = nullptr;
        std::string names;
        for (const OutputInfo& o : outputs) {
            // The first match is kept, but the loop runs on because the error text lists all
            // names.
            if (probed == nullptr && o.name == "label") probed = &o;
            names += (names.empty() ? "" : ", ") + o.name;
        }
        if (probed == nullptr)
            return fail(EngineError::output_shape_mismatch(
                manifest.id,
                "multi-output RawAudio+Softmax missing required output named 'label'; outputs [" + names + "]",
                "softmax"));
    }
    const std::vector<std::int64_t>& d = probed->dims;
    const std::size_t rank = d.size();
    bool accepted = false;
    switch (method) {
        case Postprocessing::Method::YoloE2e:
            accepted = box_rows_accepted(d, true);
            break;
        case Postprocessing::Method::MegadetV5a:
            accepted = box_rows_accepted(d, false);
            break;
        case Postprocessing::Method::Yolov8:
            accepted = box_fields_accepted(d);
            break;
        case Postprocessing::Method::HeatmapPeaks:
            // Looser than decoding, which wants exactly 4 dimensions: rank 3 passes here and fails
            // in four_dimensional.
            accepted = rank >= 3;
            break;
        case Postprocessing::Method::Softmax:
        case Postprocessing::Method::Sigmoid:
            accepted = rank == 1 || rank == 2;
            break;
    }
    if (!accepted) return fail(EngineError::output_shape_mismatch(manifest.id, shape_text(d), method_name(method)));
    return ok();
}

// The number of classes as far as the declared shape tells it; nothing when the dimension is
// dynamic or the method does not show it.
std::optional<std::size_t> declared_class_count(const std::vector<OutputInfo>& outputs, const ModelManifest& manifest) {
    if (outputs.empty()) return std::nullopt;
    auto known = [](std::int64_t d) {
        return d > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(d)) : std::nullopt;
    };
    const std::vector<std::int64_t>& d = outputs.front().dims;
    switch (manifest.postprocessing.method) {
        case Postprocessing::Method::YoloE2e:
            return std::nullopt;  // a class index per row, from any number of classes
        case Postprocessing::Method::MegadetV5a:
            // Four box values and one score come before the classes: a last dimension of 8 means 3
            // classes. The comparison also catches dynamic dimensions, which are negative, before
            // the subtraction.
            return d.empty() || d.back() <= 5 ? std::nullopt : known(d.back() - 5);
        case Postprocessing::Method::Yolov8:
            // This layout has no separate score, so only the 4 box fields are taken off: 84 fields
            // are 80 classes.
            return d.size() < 2 || d[d.size() - 2] <= 4 ? std::nullopt : known(d[d.size() - 2] - 4);
        case Postprocessing::Method::HeatmapPeaks:
            if (outputs.size() < 2) return 1;  // peaks of the location map alone are class 0
            // The class map is [batch, classes, height, width], hence axis 1.
            return outputs[1].dims.size() == 4 ? known(outputs[1].dims[1]) : std::nullopt;
        case Postprocessing::Method::Sigmoid:  // one logit a window; pictures are not decoded
            return manifest.preprocessing.is_audio() ? std::optional<std::size_t>(1) : std::nullopt;
        case Postprocessing::Method::Softmax: {
            const OutputInfo* logits = &outputs.front();
            // Looks for the same `label` output that validate_outputs probes. Without one the
            // first output is used.
            if (manifest.preprocessing.is_audio())
                for (const OutputInfo& o : outputs)
                    if (o.name == "label") {
                        logits = &o;
                        break;
                    }
            return logits->dims.empty() ? std::nullopt : known(logits->dims.back());
        }
    }
    return std::nullopt;
}

// Unpacks the outputs into the layout that the manifest's method needs, then calls its decoder
// with the one threshold worked out here. Methods that give no boxes end in an error.
Result<std::vector<Detection>> decode_detections(const ModelManifest& m, const std::string& model_id,
                                                 const LabelList& labels, const OutputSource& outputs,
                                                 const PreprocessMeta& meta, const DecodeLimits& limits) {
    const Postprocessing& post = m.postprocessing;
    const float threshold = confidence_threshold_for(m, limits.threshold);
    switch (post.method) {
        case Postprocessing::Method::YoloE2e: {
            VELMORA_ASSIGN_OR_RETURN(OutputMatrix rows, box_rows(outputs, "yolo_e2e"));
            return decode_yolo_e2e(rows, labels, limits, meta, threshold);
        }
        case Postprocessing::Method::MegadetV5a: {
            VELMORA_ASSIGN_OR_RETURN(OutputMatrix rows, box_rows(outputs, "megadet_v5a"));
            return decode_megadet_v5a(rows, labels, limits, meta, threshold, post.iou_threshold);
        }
        case Postprocessing::Method::Yolov8: {
            VELMORA_ASSIGN_OR_RETURN(OutputMatrix fields, box_fields(outputs, "yolov8"));
            return decode_yolov8(fields, labels, limits, meta, threshold, post.iou_threshold);
        }
        case Postprocessing::Method::HeatmapPeaks: {
            // A model with the location map alone is decoded by collect_tile_peaks, which can do
            // without classes.
            if (outputs.size() < 2)
                return fail(EngineError::invalid_manifest(
                    "Single-output heatmap model requires tiled inference strategy. Model has " +
                    std::to_string(outputs.size()) +
                    " output(s); heatmap_peaks single-shot needs 2 (loc_map + cls_map)."));
            VELMORA_ASSIGN_OR_RETURN(TensorView loc, four_dimensional(outputs, 0));
            VELMORA_ASSIGN_OR_RETURN(TensorView cls, four_dimensional(outputs, 1));
            return decode_heatmap_peaks(as_map(loc), loc.shape, as_map(cls), cls.shape, labels, limits,
                                        {post.peak_threshold, post.adaptive, post.point_to_box_half_size}, threshold);
        }
        case Postprocessing::Method::Sigmoid:
            return fail(EngineError::onnx_runtime("Model '" + model_id +
                                                  "' has postprocessing 'sigmoid', which detect() cannot decode"));
        case Postprocessing::Method::Softmax:
            // Leaves the switch for the error below, which tells the caller that the model is a
            // classifier and not that its output is broken.
            break;
    }
    return fail(EngineError::model_is_classifier(model_id, "softmax"));
}

// Scores output 0 as a matrix with one row per item and one column per class.
Result<std::vector<Classification>> decode_classes(const OutputSource& outputs, const LabelList& labels,
                                                   std::optional<std::uint32_t> top_k) {
    if (outputs.size() == 0) return fail(EngineError::onnx_runtime("classifier session returned no outputs"));
    VELMORA_ASSIGN_OR_RETURN(TensorView logits, outputs.tensor(0));
    OutputMatrix matrix{logits.data, 0, 0};
    // A bare [C] counts as one row: shape [1000] becomes 1 x 1000, the same as [1, 1000].
    if (logits.shape.size() == 1) {
        matrix.rows = 1;
        matrix.cols = static_cast<std::size_t>(logits.shape[0]);
    } else if (logits.shape.size() == 2) {
        matrix.rows = static_cast<std::size_t>(logits.shape[0]);
        matrix.cols = static_cast<std::size_t>(logits.shape[1]);
    } else {
        return fail(EngineError::onnx_runtime(
            "Unexpected classifier output rank " + std::to_string(logits.shape.size()) +
            "; expected 1 or 2. Softmax models must produce rank-2 output (engine rejects rank > 2 at load time)."));
    }
    return score_softmax(matrix, labels, top_k);
}

// Copies the maps out of the session's outputs, so the result stays valid whatever happens to
// those. Each map is checked before it is copied; outputs after the second are ignored.
Result<TileMaps> copy_tile_maps(const OutputSource& outputs) {
    TileMaps maps;
    if (outputs.size() == 0) return fail(EngineError::onnx_runtime("tiled detector session returned no outputs"));
    VELMORA_ASSIGN_OR_RETURN(TensorView loc, four_dimensional(outputs, 0));
    VELMORA_TRY(check_loc_map(loc.shape, loc.data, "tiled detector"));
    maps.loc_shape = loc.shape;
    maps.loc.assign(loc.data, loc.data + loc.element_count());
    if (outputs.size() >= 2) {
        VELMORA_ASSIGN_OR_RETURN(TensorView cls, four_dimensional(outputs, 1));
        VELMORA_TRY(check_cls_map(cls.shape, cls.data, "tiled detector"));
        maps.cls_shape = cls.shape;
        maps.cls.assign(cls.data, cls.data + cls.element_count());
        // Tells collect_tile_peaks that the class map may be read; while it is false, all peaks
        // are class 0.
        maps.has_cls = true;
    }
    return maps;
}

// To be called before the tiles are collected: collect_tile_peaks uses its threshold without
// checking it.
Status check_tiled_thresholds(const Postprocessing& post, float threshold) {
    VELMORA_TRY(check_threshold(threshold));
    return check_peak_threshold(post.peak_threshold);
}

// Appends the peaks of one tile to `detections`, which goes on growing from tile to tile. The maps
// must come from copy_tile_maps, as their shapes are indexed without a check. After an error,
// peaks already appended stay in the list.
Status collect_tile_peaks(const TileMaps& maps, const TileGeometry& tile, const Postprocessing& post, float threshold,
                          const LabelList& labels, std::vector<Detection>& detections) {
    const float t = threshold;
    const float hs = static_cast<float>(post.point_to_box_half_size);
    const std::int64_t Hg = maps.loc_shape[2], Wg = maps.loc_shape[3];
    const OutputMap loc{maps.loc.data(), {1, 1, Hg, Wg}};
    // Two limits are in play: p for the value in the location map, t for the final score.
    float p = t;
    if (!maps.has_cls && post.adaptive) {
        const float m_max = *std::max_element(maps.loc.begin(), maps.loc.end());
        // The peak limit is never below 0.1 here. With t = 0.05 and a maximum of 0.9 the
        // candidates are 0.045, 0.05 and 0.1, so p is 0.1; with t = 0.3 they are 0.27, 0.3 and
        // 0.1, so p is 0.3.
        p = std::max({t * m_max, t, 0.1f});
    }
    // Picture pixels per map cell. A tile 640 wide with 80 columns has cells of 8, so column 10 of
    // a tile at x = 500 lies at 580.
    const float cell_w = static_cast<float>(tile.tile_width) / static_cast<float>(Wg);
    const float cell_h = static_cast<float>(tile.tile_height) / static_cast<float>(Hg);
    const float fiw = static_cast<float>(tile.image_width), fih = static_cast<float>(tile.image_height);
    for (std::int64_t r = 0; r < Hg; ++r) {
        for (std::int64_t c = 0; c < Wg; ++c) {
            float v = loc.at(0, r, c);
            // The cheap comparison comes first, so neighbours are looked at only for cells that
            // reach the limit.
            if (v < p || !is_peak(loc, r, c)) continue;
            std::uint32_t k = 0;
            if (maps.has_cls) {
                const OutputMap cls{maps.cls.data(), {1, maps.cls_shape[1], maps.cls_shape[2], maps.cls_shape[3]}};
                const ClassScore best = best_class_at(cls, r, c, Hg, Wg);
                k = best.index;
                // The score is location times class: 0.8 and 0.5 give 0.4. As the product can fall
                // below t, it is tested again below.
                v = v * best.score;
            }
            // The second half drops zero scores when t is 0, and also NaN, for which both `<`
            // tests are false.
            if (v < t || !(v > 0.0f)) continue;
            // A score above 1 means the map does not hold probabilities, so the whole call fails
            // instead of clamping it.
            if (v > 1.0f)
                return fail(EngineError::onnx_runtime("tiled detector output contains scores outside [0.0, 1.0]"));
            // The point is the cell's top left corner; no half cell is added.
            const float px = static_cast<float>(tile.x) + static_cast<float>(c) * cell_w;
            const float py = static_cast<float>(tile.y) + static_cast<float>(r) * cell_h;
            // A tile may reach past the picture's right or bottom edge; points out there are
            // dropped, those exactly on the edge included.
            if (!(px < fiw) || !(py < fih)) continue;
            detections.push_back({label_for(labels, k), k, v, point_box(px, py, hs, fiw, fih)});
        }
    }
    // Counts the whole list, earlier tiles included, so the limit applies to the picture and not
    // to one tile.
    return check_detection_count(detections.size(), "tiled detector");
}

void finish_tiled_peaks(std::vector<Detection>& detections, const Postprocessing& post, std::uint32_t tile_overlap,
                        std::uint32_t image_width, std::uint32_t image_height, const DecodeLimits& limits) {
    // Strongest first, so that the cut below keeps the best. The sort is stable: equal scores stay
    // in the order in which the tiles were collected.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.confidence > b.confidence; });
    // Only overlapping tiles can see the same point twice; without overlap close points are kept
    // as separate ones.
    if (tile_overlap != 0)
        merge_nearby_points(detections, static_cast<float>(post.point_to_box_half_size),
                            static_cast<float>(image_width), static_cast<float>(image_height));
    // Comes after merging so that duplicates do not take up places: with a limit of 100, a merged
    // list of 120 loses its last 20. No limit keeps everything.
    if (limits.max_detections && detections.size() >= *limits.max_detections) detections.resize(*limits.max_detections);
}

}  // namespace velmora
