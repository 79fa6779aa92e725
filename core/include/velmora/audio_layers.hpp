// The review layers of an audio result, drawn with the spectrogram of the model that produced it.
#pragma once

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

}  // namespace velmora
