// Detection on one picture: the model-kind checks, single-shot decoding and tiled point detection.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/engine_state.hpp"
#include "engine/operation_support.hpp"
#include "engine/operations.hpp"
#include "velmora/detect.hpp"
#include "vision/detection_decode.hpp"
#include "vision/image_preprocess.hpp"

namespace velmora {
namespace {

EngineError poisoned() { return EngineError::onnx_runtime("detector session lock poisoned"); }

// Output 0 of a box detector as rows: [1, N, C] loses its batch axis, [N, C] is used as it is.
Result<OutputMatrix> box_rows(const ort::RunOutputs& outputs, const char* method) {
    if (outputs.size() == 0) return fail(EngineError::onnx_runtime(std::string(method) + " session returned no outputs"));
    VELMORA_ASSIGN_OR_RETURN(ort::TensorView view, outputs.tensor(0));
    const auto& s = view.shape;
    if (s.size() == 3) {
        if (s[0] == 0)
            return fail(EngineError::onnx_runtime(std::string(method) + " output has an empty batch: " + ort::shape_text(s)));
        return OutputMatrix{view.data, static_cast<std::size_t>(s[1]), static_cast<std::size_t>(s[2])};
    }
    if (s.size() == 2) return OutputMatrix{view.data, static_cast<std::size_t>(s[0]), static_cast<std::size_t>(s[1])};
    return fail(EngineError::onnx_runtime(std::string("Unexpected ") + method + " output shape: " + ort::shape_text(s)));
}

Result<ort::TensorView> four_dimensional(const ort::RunOutputs& outputs, std::size_t index) {
    VELMORA_ASSIGN_OR_RETURN(ort::TensorView view, outputs.tensor(index));
    if (view.shape.size() != 4)
        return fail(EngineError::onnx_runtime("output " + std::to_string(index) + " has shape " +
                                              ort::shape_text(view.shape) + ", expected 4 dimensions"));
    return view;
}

OutputMap as_map(const ort::TensorView& view) {
    return {view.data, {view.shape[0], view.shape[1], view.shape[2], view.shape[3]}};
}

Result<std::vector<Detection>> decode_single(const ModelHandle& model, const ort::RunOutputs& outputs,
                                             const PreprocessMeta& meta, const DetectOptions& options) {
    const ModelManifest& m = model.manifest();
    const Postprocessing& post = m.postprocessing;
    switch (post.method) {
        case Postprocessing::Method::YoloE2e: {
            VELMORA_ASSIGN_OR_RETURN(OutputMatrix rows, box_rows(outputs, "yolo_e2e"));
            return decode_yolo_e2e(rows, model.labels(), options, meta, m.confidence_threshold.value_or(0.2f));
        }
        case Postprocessing::Method::MegadetV5a: {
            VELMORA_ASSIGN_OR_RETURN(OutputMatrix rows, box_rows(outputs, "megadet_v5a"));
            return decode_megadet_v5a(rows, model.labels(), options, meta, m.confidence_threshold.value_or(0.1f),
                                      post.iou_threshold);
        }
        case Postprocessing::Method::HeatmapPeaks: {
            if (outputs.size() < 2)
                return fail(EngineError::invalid_manifest(
                    "Single-output heatmap model requires tiled inference strategy. Model has " +
                    std::to_string(outputs.size()) +
                    " output(s); heatmap_peaks single-shot needs 2 (loc_map + cls_map)."));
            VELMORA_ASSIGN_OR_RETURN(ort::TensorView loc, four_dimensional(outputs, 0));
            VELMORA_ASSIGN_OR_RETURN(ort::TensorView cls, four_dimensional(outputs, 1));
            return decode_heatmap_peaks(as_map(loc), loc.shape, as_map(cls), cls.shape, model.labels(), options,
                                        {post.peak_threshold, post.adaptive, post.point_to_box_half_size});
        }
        case Postprocessing::Method::Sigmoid:
            return fail(EngineError::onnx_runtime("Model '" + model.model_id +
                                                  "' has postprocessing 'sigmoid', which detect() cannot decode"));
        case Postprocessing::Method::Softmax: break;
    }
    return fail(EngineError::model_is_classifier(model.model_id, "softmax"));
}

Result<DetectResult> detect_single(const ModelHandle& model, const Picture& picture, const DetectOptions& options) {
    const ImagePreprocessConfig config = ImagePreprocessConfig::from_manifest(model.manifest());
    VELMORA_ASSIGN_OR_RETURN(PreprocessedImage input, picture.preprocess(config));
    const std::vector<std::int64_t> shape{1, 3, config.input_height, config.input_width};
    DetectResult result;
    {
        auto guard = model.entry->session_lock.lock();
        if (model.entry->session_lock.poisoned()) return fail(poisoned());
        VELMORA_ASSIGN_OR_RETURN(ort::RunOutputs outputs, model.entry->session.run(input.tensor.as<float>(), shape));
        VELMORA_ASSIGN_OR_RETURN(result.detections, decode_single(model, outputs, input.meta, options));
    }
    result.image_size = {input.meta.orig_width, input.meta.orig_height};
    return result;
}

// One tile's maps, copied out of the session's buffers so the session lock can be released.
struct TileMaps {
    std::vector<std::int64_t> loc_shape, cls_shape;
    std::vector<float> loc, cls;
    bool has_cls = false;
};

Result<TileMaps> run_tile(const ModelHandle& model, float* tensor, const std::vector<std::int64_t>& shape) {
    TileMaps maps;
    auto guard = model.entry->session_lock.lock();
    if (model.entry->session_lock.poisoned()) return fail(poisoned());
    VELMORA_ASSIGN_OR_RETURN(ort::RunOutputs outputs, model.entry->session.run(tensor, shape));
    if (outputs.size() == 0) return fail(EngineError::onnx_runtime("tiled detector session returned no outputs"));
    VELMORA_ASSIGN_OR_RETURN(ort::TensorView loc, four_dimensional(outputs, 0));
    VELMORA_TRY(check_loc_map(loc.shape, loc.data, "tiled detector"));
    maps.loc_shape = loc.shape;
    maps.loc.assign(loc.data, loc.data + loc.element_count());
    if (outputs.size() >= 2) {
        VELMORA_ASSIGN_OR_RETURN(ort::TensorView cls, four_dimensional(outputs, 1));
        VELMORA_TRY(check_cls_map(cls.shape, cls.data, "tiled detector"));
        maps.cls_shape = cls.shape;
        maps.cls.assign(cls.data, cls.data + cls.element_count());
        maps.has_cls = true;
    }
    return maps;
}

void merge_duplicates(std::vector<Detection>& detections, float hs, float iw, float ih) {
    if (hs == 0.0f) return;
    const float limit = (2.0f * hs) * (2.0f * hs);
    std::vector<bool> dropped(detections.size(), false);
    for (std::size_t i = 0; i < detections.size(); ++i) {
        if (dropped[i]) continue;
        const BBox& a = detections[i].bbox;
        const float ax = (a.x_min + a.x_max) / 2.0f * iw, ay = (a.y_min + a.y_max) / 2.0f * ih;
        for (std::size_t j = i + 1; j < detections.size(); ++j) {
            if (dropped[j]) continue;
            const BBox& b = detections[j].bbox;
            const float dx = (b.x_min + b.x_max) / 2.0f * iw - ax, dy = (b.y_min + b.y_max) / 2.0f * ih - ay;
            if (limit > dx * dx + dy * dy) dropped[j] = true;
        }
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < detections.size(); ++i) {
        if (dropped[i]) continue;
        if (out != i) detections[out] = std::move(detections[i]);  // never move an element onto itself
        ++out;
    }
    detections.resize(out);
}

Result<DetectResult> detect_tiled(const ModelHandle& model, const Picture& picture, const DetectOptions& options) {
    const ModelManifest& m = model.manifest();
    const Postprocessing& post = m.postprocessing;
    if (post.method != Postprocessing::Method::HeatmapPeaks)
        return fail(EngineError::invalid_manifest(
            "Tiled inference is only supported for heatmap_peaks models, got postprocessing method: " +
            debug_text(post)));
    const std::uint32_t tw = m.strategy.tile_size[0], th = m.strategy.tile_size[1], o = m.strategy.tile_overlap;
    const float hs = static_cast<float>(post.point_to_box_half_size);
    const float t = options.threshold.value_or(post.peak_threshold);
    const std::uint32_t sx = std::max<std::int64_t>(static_cast<std::int64_t>(tw) - o, 1);
    const std::uint32_t sy = std::max<std::int64_t>(static_cast<std::int64_t>(th) - o, 1);
    std::optional<RgbImage> storage;
    VELMORA_ASSIGN_OR_RETURN(const RgbImage* decoded, picture.full(storage));
    const RgbImage& image = *decoded;
    const std::uint32_t iw = image.width, ih = image.height;
    const float fiw = static_cast<float>(iw), fih = static_cast<float>(ih);
    const ImagePreprocessConfig config = ImagePreprocessConfig::from_manifest(m);
    const std::vector<std::int64_t> shape{1, 3, config.input_height, config.input_width};

    std::vector<Detection> detections;
    RgbImage tile = RgbImage::allocate(tw, th);
    for (std::uint64_t y = 0; y < ih; y += sy) {
        for (std::uint64_t x = 0; x < iw; x += sx) {
            const std::uint32_t cw = std::min<std::uint64_t>(tw, iw - x), ch = std::min<std::uint64_t>(th, ih - y);
            if (cw < tw || ch < th) std::memset(tile.pixels.data(), 0, tile.pixels.size());
            for (std::uint32_t r = 0; r < ch; ++r)
                std::memcpy(tile.row(r), image.row(static_cast<std::uint32_t>(y) + r) + x * 3, cw * 3);
            VELMORA_ASSIGN_OR_RETURN(PreprocessedImage input, preprocess_decoded(tile, config));
            VELMORA_ASSIGN_OR_RETURN(TileMaps maps, run_tile(model, input.tensor.as<float>(), shape));

            const std::int64_t Hg = maps.loc_shape[2], Wg = maps.loc_shape[3];
            const OutputMap loc{maps.loc.data(), {1, 1, Hg, Wg}};
            float p = t;
            if (!maps.has_cls && post.adaptive) {
                const float m_max = *std::max_element(maps.loc.begin(), maps.loc.end());
                p = std::max({t * m_max, t, 0.1f});
            }
            const float cell_w = static_cast<float>(tw) / static_cast<float>(Wg);
            const float cell_h = static_cast<float>(th) / static_cast<float>(Hg);
            for (std::int64_t r = 0; r < Hg; ++r) {
                for (std::int64_t c = 0; c < Wg; ++c) {
                    float v = loc.at(0, r, c);
                    if (v < p || !is_peak(loc, r, c)) continue;
                    std::uint32_t k = 0;
                    if (maps.has_cls) {
                        const OutputMap cls{maps.cls.data(),
                                            {1, maps.cls_shape[1], maps.cls_shape[2], maps.cls_shape[3]}};
                        const ClassScore best = best_class_at(cls, r, c, Hg, Wg);
                        k = best.index;
                        v = v * best.score;
                    }
                    if (v < t) continue;
                    const float px = static_cast<float>(x) + static_cast<float>(c) * cell_w;
                    const float py = static_cast<float>(y) + static_cast<float>(r) * cell_h;
                    BBox box{std::clamp((px - hs) / fiw, 0.0f, 1.0f), std::clamp((py - hs) / fih, 0.0f, 1.0f),
                             std::min((px + hs) / fiw, 1.0f), std::min((py + hs) / fih, 1.0f)};
                    detections.push_back({label_for(model.labels(), k), k, v, box});
                }
            }
        }
    }
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.confidence > b.confidence; });
    if (o != 0) merge_duplicates(detections, hs, fiw, fih);
    if (options.max_detections && detections.size() >= *options.max_detections)
        detections.resize(*options.max_detections);
    DetectResult result;
    result.detections = std::move(detections);
    result.image_size = {iw, ih};
    return result;
}

}  // namespace

Result<PreprocessedImage> Picture::preprocess(const ImagePreprocessConfig& config) const {
    if (image_ != nullptr) return preprocess_decoded(*image_, config);
    return preprocess_image(ImageSource::from_path(*path_), config);
}

Result<const RgbImage*> Picture::full(std::optional<RgbImage>& storage) const {
    if (image_ != nullptr) return image_;
    VELMORA_ASSIGN_OR_RETURN(storage, load_image(ImageSource::from_path(*path_)));
    return &*storage;
}

Result<DetectResult> detect_file(const ModelHandle& model, const std::string& path, const DetectOptions& options) {
    return detect_picture(model, Picture::file(path), options);
}

Result<DetectResult> detect_picture(const ModelHandle& model, const Picture& picture, const DetectOptions& options) {
    Stopwatch stopwatch;
    const ModelManifest& m = model.manifest();
    if (m.postprocessing.method == Postprocessing::Method::Softmax)
        return fail(EngineError::model_is_classifier(model.model_id, "softmax"));
    if (m.preprocessing.is_audio())
        return fail(EngineError::audio_model(model.model_id, method_name(m.preprocessing.method)));
    VELMORA_TRY(check_threshold(options.threshold.value_or(m.confidence_threshold.value_or(0.0f))));
    const std::shared_ptr<EngineState> engine = model.engine.lock();
    if (!engine) return fail(EngineError::engine_freed());
    if (!model.entry->loaded.load()) return fail(EngineError::model_unloaded());

    Result<DetectResult> result = m.strategy.kind == InferenceStrategy::Kind::Tiled
                                      ? detect_tiled(model, picture, options)
                                      : detect_single(model, picture, options);
    if (!result) return result;
    result->model_type = model_type_of(m);
    result->processing_time_ms = stopwatch.elapsed_ms();
    return result;
}

}  // namespace velmora
