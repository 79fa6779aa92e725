// The layers of one audio result, with the spectrogram computed by the result's own model.
#include "velmora/audio_layers.hpp"

#include <algorithm>
#include <cmath>

#include "audio/log_mel.hpp"
#include "platform/image_codec.hpp"
#include "results/audio_render.hpp"
#include "velmora/engine.hpp"
#include "vision/resize.hpp"

namespace velmora {
namespace {

// The audio settings of the model that made a result; only a mel-spectrogram model has them.
Result<AudioConfig> audio_settings(Engine& engine, const std::string& model_id) {
    // The model is looked up through the engine just to read its manifest, so drawing a finished
    // result fails when that model can't be loaded any more, even though no inference runs here.
    Result<ModelHandle> model = engine.get_model(model_id);
    if (!model) return fail(EngineError::reason("failed to load model '" + model_id + "': " + model.error().message()));
    const Preprocessing& pre = model->manifest().preprocessing;
    if (pre.method != Preprocessing::Method::MelSpectrogram)
        return fail(EngineError::reason("model '" + model_id + "' does not expose audio preprocessing config"));
    // Returned by value, since `pre` refers into the manifest reached through the local handle.
    return pre.audio;
}

}  // namespace

// Paints overlays on one spectrogram, then encodes each layer as PNG in the order added. With no
// flags set the result holds 01_spec, 02_segments and 03_heatmap; show_windows and show_ranges
// each add one more.
Result<AudioLayers> render_audio_layers(Engine& engine, const std::string& path, const AudioResult& result,
                                        const AudioLayerFlags& flags) {
    namespace ar = audio_render;
    VELMORA_ASSIGN_OR_RETURN(AudioConfig config, audio_settings(engine, result.model_id));
    Result<ar::Image> spectrogram = ar::spectrogram_image(path, config);
    if (!spectrogram)
        return fail(EngineError::reason("failed to render mel spectrogram: " + spectrogram.error().message()));

    // Computed once and used by both overlay styles, so the segments layer and a smooth heatmap
    // show the same scores.
    const std::vector<ar::Span> bins = ar::stride_bin_scores(result.segments, result.duration_s, result.stride_s);
    std::vector<std::pair<std::string, ar::Image>> layers;
    layers.emplace_back("01_spec", *spectrogram);
    layers.emplace_back("02_segments", ar::paint_confidence_overlay(*spectrogram, bins, result.duration_s,
                                                                    ar::OverlayStyle::segments()));
    // This reference points into `layers` and dangles once the vector grows. The heatmap is
    // therefore made before the next emplace_back, and the window strip is drawn while that call's
    // arguments are evaluated, before any reallocation. Don't use it further down.
    const ar::Image& segments_layer = layers.back().second;
    ar::Image heatmap =
        flags.smooth ? ar::paint_confidence_overlay(*spectrogram, bins, result.duration_s, ar::OverlayStyle::smooth())
                     : segments_layer;
    if (flags.show_windows)
        layers.emplace_back("02_segments_windows",
                            ar::draw_window_strip(segments_layer, result.segments, result.duration_s,
                                                  ar::window_lanes(result.window_s, result.stride_s)));
    // Stored as a copy, because the ranges below are drawn from the plain heatmap. Without
    // `smooth` it has the same pixels as 02_segments.
    layers.emplace_back("03_heatmap", heatmap);
    if (flags.show_ranges)
        layers.emplace_back(
            "04_full",
            ar::draw_ranges(heatmap, ar::detection_ranges(result.segments, result.duration_s, result.stride_s),
                            result.duration_s));
    AudioLayers encoded;
    // All or nothing: one layer that fails to encode discards those already done.
    for (const auto& [name, image] : layers) {
        Result<std::vector<std::uint8_t>> png = image_codec::encode_png(image);
        if (!png) return fail(EngineError::reason("failed to encode " + name + " PNG: " + png.error().message()));
        encoded.emplace_back(name, std::move(*png));
    }
    return encoded;
}

Result<std::vector<std::uint8_t>> render_audio_thumbnail(Engine& engine, const std::string& path,
                                                         const std::string& model_id,
                                                         const std::vector<AudioMark>& marks,
                                                         const AudioThumbnailSpec& spec) {
    namespace ar = audio_render;
    if (spec.width == 0 || spec.height == 0)
        return fail(EngineError::reason("a thumbnail must be at least 1 pixel wide and high"));
    // The finite check matters for the end: infinity would pass both comparisons, and converting
    // its sample position to an integer below would be undefined.
    if (!(std::isfinite(spec.start_s) && std::isfinite(spec.end_s) && spec.start_s >= 0.0f &&
          spec.end_s > spec.start_s))
        return fail(EngineError::reason("a thumbnail's stretch must run from a start at 0 s or later to a later end"));
    VELMORA_ASSIGN_OR_RETURN(AudioConfig config, audio_settings(engine, model_id));
    VELMORA_ASSIGN_OR_RETURN(LoadedAudio audio, load_audio_with_config(AudioSource::from_path(path), config));
    // The stretch in samples, kept inside the recording and at least one hop long.
    const double rate = audio.sample_rate;
    const std::size_t total = audio.samples.size();
    const std::size_t hop = std::max<std::size_t>(config.hop_length, 1);
    // Start rounds down and end rounds up, so partly covered samples are included. At 16000
    // samples per second with a hop of 512, 1.0 to 1.01 s gives 16000 to 16160, which the next
    // step widens to 16512.
    const std::size_t first = std::min(total, static_cast<std::size_t>(std::floor(spec.start_s * rate)));
    std::size_t last = std::min(total, static_cast<std::size_t>(std::ceil(spec.end_s * rate)));
    if (last < first + hop) last = std::min(total, first + hop);
    // Since the hop is at least 1, this happens only when `first` was clamped to `total`, which
    // includes an empty recording.
    if (last <= first) return fail(EngineError::reason("the stretch starts after the end of the recording"));
    VELMORA_ASSIGN_OR_RETURN(ar::Image picture, ar::spectrogram_of(audio.samples.data() + first, last - first, config));

    // The marks move into the stretch's seconds.
    const float offset_s = static_cast<float>(first / rate), shown_s = static_cast<float>((last - first) / rate);
    std::vector<ar::Span> spans;
    // Offsets come from the rounded sample positions, so marks line up with what is drawn. For a
    // stretch of 2 to 5 s, a mark at 1.5 to 2.5 becomes 0 to 0.5, while one at 6 to 7 becomes 4 to
    // 3 and is dropped.
    for (const AudioMark& m : marks) {
        const float a = std::max(m.start_s - offset_s, 0.0f), b = std::min(m.end_s - offset_s, shown_s);
        if (a < b) spans.push_back({a, b, m.confidence});
    }
    picture = ar::paint_confidence_overlay(std::move(picture), spans, shown_s, ar::OverlayStyle::segments());

    const std::uint32_t W = picture.width, H = picture.height;
    // The resize works on three packed channels, so alpha is dropped here.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(W) * H * 3);
    for (std::size_t i = 0, n = static_cast<std::size_t>(W) * H; i < n; ++i)
        for (int k = 0; k < 3; ++k) rgb[3 * i + k] = picture.pixels[4 * i + k];
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(spec.width) * spec.height * 3);
    resize_bilinear(RgbView{rgb.data(), W, H, static_cast<std::size_t>(W) * 3}, scaled.data(), spec.width, spec.height);
    // Alpha is prefilled with 255; the loop below writes only the three colour channels and leaves
    // it opaque.
    image_codec::RgbaImage thumbnail{
        spec.width, spec.height,
        std::vector<std::uint8_t>(static_cast<std::size_t>(spec.width) * spec.height * 4, 255)};
    for (std::size_t i = 0, n = static_cast<std::size_t>(spec.width) * spec.height; i < n; ++i)
        for (int k = 0; k < 3; ++k) thumbnail.pixels[4 * i + k] = scaled[3 * i + k];
    return image_codec::encode_jpeg(thumbnail, 80);
}

}  // namespace velmora
