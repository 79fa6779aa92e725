// The layers of one audio result, with the spectrogram computed by the result's own model.
#include "velmora/audio_layers.hpp"

#include "platform/image_codec.hpp"
#include "results/audio_render.hpp"
#include "velmora/engine.hpp"

namespace velmora {

// Returns name and PNG pairs in a fixed order, with the windows and ranges layers present only
// when their flags ask for them. The first failure ends the call, so a caller gets the whole set
// or an error, never part of it.
Result<AudioLayers> render_audio_layers(Engine& engine, const std::string& path, const AudioResult& result,
                                        const AudioLayerFlags& flags) {
    namespace ar = audio_render;
    Result<ModelHandle> model = engine.get_model(result.model_id);
    if (!model)
        return fail(EngineError::reason("failed to load model '" + result.model_id + "': " + model.error().message()));
    const Preprocessing& pre = model->manifest().preprocessing;
    // The audio settings are read only after this check, so a picture model ends here with an
    // error.
    if (pre.method != Preprocessing::Method::MelSpectrogram)
        return fail(EngineError::reason("model '" + result.model_id + "' does not expose audio preprocessing config"));
    Result<ar::Image> spectrogram = ar::spectrogram_image(path, pre.audio);
    if (!spectrogram)
        return fail(EngineError::reason("failed to render mel spectrogram: " + spectrogram.error().message()));

    // Computed once, so both overlay styles show the same scores.
    const std::vector<ar::Span> bins = ar::stride_bin_scores(result.segments, result.duration_s, result.stride_s);
    std::vector<std::pair<std::string, ar::Image>> layers;
    layers.emplace_back("01_spec", *spectrogram);
    layers.emplace_back("02_segments", ar::paint_confidence_overlay(*spectrogram, bins, result.duration_s,
                                                                    ar::OverlayStyle::segments()));
    // This refers to an element of layers, and the next emplace_back may move the elements. It can
    // still be used in that call's arguments, because the strip is drawn before the vector grows,
    // but not after it.
    const ar::Image& segments_layer = layers.back().second;
    // Without smoothing this is a copy of the segments picture, so 03_heatmap shows the same as
    // 02_segments.
    ar::Image heatmap =
        flags.smooth ? ar::paint_confidence_overlay(*spectrogram, bins, result.duration_s, ar::OverlayStyle::smooth())
                     : segments_layer;
    if (flags.show_windows)
        layers.emplace_back("02_segments_windows",
                            ar::draw_window_strip(segments_layer, result.segments, result.duration_s,
                                                  ar::window_lanes(result.window_s, result.stride_s)));
    // The heatmap is copied in, not moved, because the ranges below are drawn over it.
    layers.emplace_back("03_heatmap", heatmap);
    if (flags.show_ranges)
        layers.emplace_back(
            "04_full",
            ar::draw_ranges(heatmap, ar::detection_ranges(result.segments, result.duration_s, result.stride_s),
                            result.duration_s));
    // Encoding waits until the drawing is done, since later layers are painted from the raw pixels
    // of earlier ones.
    AudioLayers encoded;
    for (const auto& [name, image] : layers) {
        Result<std::vector<std::uint8_t>> png = image_codec::encode_png(image);
        if (!png) return fail(EngineError::reason("failed to encode " + name + " PNG: " + png.error().message()));
        encoded.emplace_back(name, std::move(*png));
    }
    return encoded;
}

}  // namespace velmora
