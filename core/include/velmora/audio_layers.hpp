// The review layers of an audio result, drawn with the spectrogram of the model that produced it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velmora/error.hpp"
#include "velmora/records.hpp"

namespace velmora {

class Engine;

struct AudioLayerFlags {
    bool smooth = false;
    bool show_windows = false;
    bool show_ranges = true;
};

// (layer name, PNG bytes) in layer order: 01_spec, 02_segments, [02_segments_windows], 03_heatmap,
// [04_full].
using AudioLayers = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

// The review layers of one audio result, its spectrogram made with the parameters of the model
// that produced it (loaded through the engine). A failure is the text the batch logs.
Result<AudioLayers> render_audio_layers(Engine& engine, const std::string& path, const AudioResult& result,
                                        const AudioLayerFlags& flags);

// A small picture of one stretch of a recording for a page: the mel spectrogram of [start_s, end_s)
// made with the parameters of the model `model_id` (loaded through the engine), the confidence of
// `marks` (stretches of the recording, in its seconds) painted over it as the segments layer paints
// it, scaled to width x height pixels; a JPEG.
struct AudioMark {
    float start_s = 0, end_s = 0, confidence = 0;
};
struct AudioThumbnailSpec {
    float start_s = 0, end_s = 0;
    std::uint32_t width = 320, height = 128;
};
Result<std::vector<std::uint8_t>> render_audio_thumbnail(Engine& engine, const std::string& path,
                                                         const std::string& model_id,
                                                         const std::vector<AudioMark>& marks,
                                                         const AudioThumbnailSpec& spec);

}  // namespace velmora
