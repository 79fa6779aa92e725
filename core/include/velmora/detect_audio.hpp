// Audio detection on one recording: windows of a mel-spectrogram detector or of a raw-waveform
// classifier.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "velmora/model_handle.hpp"
#include "velmora/records.hpp"

namespace velmora {

struct AudioDetectOptions {
    std::optional<float> threshold;
    std::optional<float> segment_duration_s;
    std::optional<float> stride_s;
    // Asked between batches of windows (an hour of audio runs hundreds); an error stops the file.
    std::function<Status()> check_interrupt;
};

// A call's options against the model, before any file: a segment_duration_s whose windows exceed
// the window limits (velmora/manifest.hpp) fails the call, as it would fail every file.
Status check_audio_options(const ModelHandle& model, const AudioDetectOptions& options);

// Detection on the WAV file at `path`. The result's model_id, window_s and stride_s are left for
// the caller to fill in.
Result<AudioResult> detect_audio_file(const ModelHandle& model, const std::string& path,
                                      const AudioDetectOptions& options);

}  // namespace velmora
