// The windows of a recording as a sound model's input, a batch at a time: each window's log-mel
// spectrogram for mel-spectrogram models, its samples for raw-waveform ones. The windows make the
// input only; how the outputs are read is the decoder's (audio/sound_decoding.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/log_mel.hpp"
#include "audio/sound_decoding.hpp"

namespace velmora {

class SoundWindows {
   public:
    virtual ~SoundWindows() = default;

    std::size_t count() const { return starts_.size(); }
    // Window `i` in seconds; its end is clipped to the recording (a padded last window ends there).
    WindowSpan span(std::size_t i) const;
    float duration_s() const { return audio_.duration_s; }
    std::uint32_t sample_rate() const { return audio_.sample_rate; }

    // The input of windows [first, first + n) in `input`, of `shape` [n, ...]. A window that runs
    // past the end of the recording is its tail followed by zeros.
    virtual Status fill(std::size_t first, std::size_t n, std::vector<float>& input,
                        std::vector<std::int64_t>& shape) = 0;
    // One window of silence in the same form, of shape [1, ...].
    virtual Status fill_silence(std::vector<float>& input, std::vector<std::int64_t>& shape) = 0;

   protected:
    SoundWindows(LoadedAudio audio, std::uint64_t length, std::uint64_t stride);
    // The window at `start` as `length_` samples: the recording's own, or its tail and zeros.
    const float* window_at(std::uint64_t start);

    LoadedAudio audio_;
    std::uint64_t length_ = 0;  // samples a window
    std::vector<std::uint64_t> starts_;
    std::vector<float> padded_;
};

// Windows of `geometry` as log-mel spectrograms [n, 1, n_mels, frames]. Windows a whole number of
// hops apart share the frames of the recording, computed once (up to a memory bound); the others
// are computed alone.
Result<std::unique_ptr<SoundWindows>> mel_windows(const AudioConfig& config, LoadedAudio audio,
                                                  const SegmentGeometry& geometry);

// Windows of `length` samples every `stride` samples as they are, [n, length].
std::unique_ptr<SoundWindows> raw_windows(LoadedAudio audio, std::uint64_t length, std::uint64_t stride);

}  // namespace velmora
