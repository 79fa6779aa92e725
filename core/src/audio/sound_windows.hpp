// The windows of a recording as a sound model's input, a batch at a time: each window's log-mel
// spectrogram for mel-spectrogram models, its samples for raw-waveform ones. The recording is read
// as the windows advance (audio/audio_loading.hpp's AudioStream), so only the samples of the
// current batch are held. The windows make the input only; how the outputs are read is the
// decoder's (audio/sound_decoding.hpp).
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

    // The next windows, at most `max` of them: their input in `input`, of `shape` [n, ...], and
    // their spans in `spans` (each end clipped to the recording: a padded last window ends there).
    // A window that runs past the end of the recording is its tail followed by zeros. Returns n,
    // 0 once every window was given. The windows start every stride from 0 up to the first that
    // reaches the end of the recording (segment_starts).
    Result<std::size_t> next(std::size_t max, std::vector<float>& input, std::vector<std::int64_t>& shape,
                             std::vector<WindowSpan>& spans);
    // One window of silence in the same form, of shape [1, ...].
    virtual Status fill_silence(std::vector<float>& input, std::vector<std::int64_t>& shape) = 0;

    // Once next returned 0: the length in seconds at the model's rate, and the recording's own facts.
    float duration_s() const;
    std::uint32_t sample_rate() const { return stream_->sample_rate(); }
    const RecordingFacts& recording() const { return stream_->facts(); }

   protected:
    SoundWindows(std::unique_ptr<AudioStream> stream, std::uint64_t length, std::uint64_t stride);
    // The input of the windows at `starts` (all read already).
    virtual Status fill(const std::vector<std::uint64_t>& starts, std::vector<float>& input,
                        std::vector<std::int64_t>& shape) = 0;
    // The window at `start` as `length_` samples: the recording's own, or its tail and zeros.
    const float* window_at(std::uint64_t start);
    // The samples [from, to) when all are read, else null.
    const float* samples_at(std::uint64_t from, std::uint64_t to) const;
    std::uint64_t read_samples() const { return base_ + buffer_.size(); }

    std::uint64_t length_ = 0;  // samples a window

   private:
    Status read_past(std::uint64_t end);

    std::unique_ptr<AudioStream> stream_;
    std::uint64_t stride_ = 0;
    std::vector<float> buffer_;  // samples [base_, base_ + size) of the recording
    std::uint64_t base_ = 0;
    bool ended_ = false, done_ = false;
    std::uint64_t next_start_ = 0;
    std::vector<std::uint64_t> starts_;
    std::vector<float> padded_;
};

// Windows of `geometry` as log-mel spectrograms [n, 1, n_mels, frames]. Windows a whole number of
// hops apart share the frames of their batch, computed once; the others are computed alone.
Result<std::unique_ptr<SoundWindows>> mel_windows(const AudioConfig& config, std::unique_ptr<AudioStream> stream,
                                                  const SegmentGeometry& geometry);

// Windows of `length` samples every `stride` samples as they are, [n, length].
std::unique_ptr<SoundWindows> raw_windows(std::unique_ptr<AudioStream> stream, std::uint64_t length,
                                          std::uint64_t stride);

}  // namespace velmora
