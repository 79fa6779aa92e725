// Detection on one picture: the model-kind checks, single-shot decoding and tiled point detection.
#include "velmora/detect.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/model_run.hpp"
#include "engine/operation_support.hpp"
#include "engine/operations.hpp"
#include "vision/image_preprocess.hpp"
#include "vision/output_decoding.hpp"

namespace velmora {
namespace {

// Passes on the caller's threshold as given, not the value that confidence_threshold_for works out
// from the manifest.
DecodeLimits limits_of(const DetectOptions& options) { return {options.threshold, options.max_detections}; }

// Runs the whole picture through the detector once. The preprocessing metadata goes to the decoder
// together with the outputs, and the same metadata supplies the reported image size.
Result<DetectResult> detect_single(const ModelLease& lease, const ImageSource& picture, const DetectOptions& options) {
    const ImagePreprocessConfig config = ImagePreprocessConfig::from_manifest(lease.manifest());
    VELMORA_ASSIGN_OR_RETURN(PreprocessedImage input, preprocess_image(picture, config));
    DetectResult result;
    VELMORA_ASSIGN_OR_RETURN(result.detections, lease.run(SessionRole::Detector, input.tensor.as<float>(),
                                                          config.tensor_shape(), [&](const OutputSource& outputs) {
                                                              return decode_detections(lease.manifest(),
                                                                                       lease.model().model_id,
                                                                                       lease.labels(), outputs,
                                                                                       input.meta, limits_of(options));
                                                          }));
    result.image_size = {input.meta.orig_width, input.meta.orig_height};
    return result;
}

// Covers the picture with overlapping tiles, left to right and then top to bottom, with one run
// for each tile. Peaks from all tiles gather in one list, which is finished in a single pass after
// the last tile. The cheap checks on method and thresholds come first, before the picture is
// decoded.
Result<DetectResult> detect_tiled(const ModelLease& lease, const ImageSource& picture, const DetectOptions& options) {
    const ModelManifest& m = lease.manifest();
    const Postprocessing& post = m.postprocessing;
    if (post.method != Postprocessing::Method::HeatmapPeaks)
        return fail(EngineError::invalid_manifest(
            "Tiled inference is only supported for heatmap_peaks models, got postprocessing method: " +
            debug_text(post)));
    const std::uint32_t tw = m.strategy.tile_size[0], th = m.strategy.tile_size[1], o = m.strategy.tile_overlap;
    const float t = confidence_threshold_for(m, options.threshold);
    VELMORA_TRY(check_tiled_thresholds(post, t));
    // The step is the tile size less the overlap, but at least 1, since a step of 0 would keep the
    // loops below from ending. The signed 64-bit subtraction keeps an overlap larger than the tile
    // from wrapping: a tile of 512 with overlap 64 steps by 448, while overlap 600 gives -88 and
    // so a step of 1.
    const std::uint32_t sx = std::max<std::int64_t>(static_cast<std::int64_t>(tw) - o, 1);
    const std::uint32_t sy = std::max<std::int64_t>(static_cast<std::int64_t>(th) - o, 1);
    // The returned pointer may refer to storage, so storage has to stay alive for as long as image
    // is used.
    std::optional<RgbImage> storage;
    VELMORA_ASSIGN_OR_RETURN(const RgbImage* decoded, full_picture(picture, storage));
    const RgbImage& image = *decoded;
    const std::uint32_t iw = image.width, ih = image.height;
    const ImagePreprocessConfig config = ImagePreprocessConfig::from_manifest(m);

    std::vector<Detection> detections;
    RgbImage tile = RgbImage::allocate(tw, th);
    // The 64-bit counters cannot wrap when a step is added near the 32-bit limit. A tile starts at
    // each step that lies inside the picture: with width 1000, tile 512 and step 448, x takes 0,
    // 448 and 896, and the last tile has only 104 columns of picture.
    for (std::uint64_t y = 0; y < ih; y += sy) {
        for (std::uint64_t x = 0; x < iw; x += sx) {
            // Asked before each tile, so a large picture can be stopped between runs; the peaks
            // found so far are then dropped with the error.
            if (options.check_interrupt) VELMORA_TRY(options.check_interrupt());
            const std::uint32_t cw = std::min<std::uint64_t>(tw, iw - x), ch = std::min<std::uint64_t>(th, ih - y);
            // The tile buffer is reused, so a tile cut off by the right or bottom edge would
            // otherwise still show the previous tile's pixels beside the new ones. A full tile
            // overwrites the picture area and needs no clearing.
            if (cw < tw || ch < th) std::memset(tile.pixels.data(), 0, tile.pixels.size());
            for (std::uint32_t r = 0; r < ch; ++r)
                std::memcpy(tile.row(r), image.row(static_cast<std::uint32_t>(y) + r) + x * 3, cw * 3);
            VELMORA_ASSIGN_OR_RETURN(PreprocessedImage input,
                                     preprocess_image(ImageSource::from_decoded(tile), config));
            // The maps are copied out in the callback, because the peaks are collected only after
            // the run has returned.
            VELMORA_ASSIGN_OR_RETURN(TileMaps maps,
                                     lease.run(SessionRole::Detector, input.tensor.as<float>(), config.tensor_shape(),
                                               [](const OutputSource& outputs) { return copy_tile_maps(outputs); }));
            VELMORA_TRY(collect_tile_peaks(maps, {x, y, tw, th, iw, ih}, post, t, lease.labels(), detections));
        }
    }
    // Needs the peaks of every tile at once: where tiles overlap, the same spot has been through
    // the model more than once. The caller's detection limit is handed over here, not tile by
    // tile.
    finish_tiled_peaks(detections, post, o, iw, ih, limits_of(options));
    DetectResult result;
    result.detections = std::move(detections);
    result.image_size = {iw, ih};
    return result;
}

}  // namespace

// The capture and orientation options take effect here, by being copied to the source.
// detect_picture does not read them from the options, so its callers set them on the picture
// themselves.
Result<DetectResult> detect_file(const ModelHandle& model, const std::string& path, const DetectOptions& options) {
    ImageSource picture = ImageSource::from_path(path);
    picture.capture = options.capture;
    picture.orientation = options.exif_orientation;
    return detect_picture(model, picture, options);
}

Result<DetectResult> detect_picture(const ModelHandle& model, const ImageSource& picture,
                                    const DetectOptions& options) {
    Stopwatch stopwatch;
    const ModelManifest& m = model.manifest();
    if (method_info(m.postprocessing.method).output == MethodOutput::Classes)
        return fail(EngineError::model_is_classifier(model.model_id, method_name(m.postprocessing.method)));
    if (m.preprocessing.is_audio())
        return fail(EngineError::audio_model(model.model_id, method_name(m.preprocessing.method)));
    // Checks the threshold that will really apply, whether it came from the call or the manifest,
    // before a lease is taken.
    VELMORA_TRY(check_threshold(confidence_threshold_for(m, options.threshold)));
    VELMORA_ASSIGN_OR_RETURN(const ModelLease lease, ModelLease::take(model));

    Result<DetectResult> result = m.strategy.kind == InferenceStrategy::Kind::Tiled
                                      ? detect_tiled(lease, picture, options)
                                      : detect_single(lease, picture, options);
    // A failed result holds no value, so it must leave before the fields below are written through
    // it.
    if (!result) return result;
    result->model_type = model_type_of(m);
    result->processing_time_ms = stopwatch.elapsed_ms();
    return result;
}

}  // namespace velmora
