// Windows of a recording (segments) and the log-mel spectrogram that mel-spectrogram models take:
// symmetric Hann window, frames without centring, unscaled real FFT, power, a Slaney-scale mel
// filterbank with area normalisation, and decibels floored relative to the peak.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_loading.hpp"
#include "velmora/manifest.hpp"

namespace velmora {

// AudioPreprocess errors for the first rule of the configuration that fails.
Status validate_audio_config(const AudioConfig& config);

struct SegmentGeometry {
    std::uint64_t segment_samples = 0;
    std::uint64_t stride_samples = 0;
};

// Window and stride in samples; InvalidManifest errors (also when an override caused them).
Result<SegmentGeometry> resolve_segment_geometry(float segment_duration_s, float stride_s, float confidence_threshold,
                                                 std::uint32_t sample_rate, std::uint32_t n_fft);

// Starts of the windows over `samples` samples: every stride from 0, up to the first window that
// reaches the end (which may run past it, to be zero-padded).
std::vector<std::uint64_t> segment_starts(std::uint64_t samples, std::uint64_t segment_samples,
                                          std::uint64_t stride_samples);

// validate_audio_config, then load_audio at the configuration's rate.
Result<LoadedAudio> load_audio_with_config(const AudioSource& source, const AudioConfig& config);
// validate_audio_config, then AudioStream::open at the configuration's rate.
Result<std::unique_ptr<AudioStream>> open_audio_with_config(const AudioSource& source, const AudioConfig& config);

struct MelFilterbank {
    std::vector<float> weights;  // n_mels rows of n_freqs
    std::uint32_t n_mels = 0;
    std::uint32_t n_freqs = 0;
    // Per row, the columns [first, last) outside which every weight is zero. The projection adds
    // only these, in increasing column order, so its sums equal the dense product's exactly.
    std::vector<std::uint32_t> first, last;
};

Result<MelFilterbank> build_mel_filterbank(const AudioConfig& config);

// A [1, 1, n_mels, n_frames] tensor of dB values, band-major: value (m, t) at m x n_frames + t.
struct MelTensor {
    std::vector<float> values;
    std::uint32_t n_mels = 0;
    std::uint64_t n_frames = 0;
};

Result<MelTensor> mel_spectrogram(const float* samples, std::size_t count, const AudioConfig& config,
                                  const MelFilterbank& filterbank);

// The frames of a whole recording in decibels before the floor (10 log10(max(x, 1e-10))),
// frame-major: band m of frame t at t x n_mels + m. Windows that start on a multiple of the hop
// share their frames, so each is computed once instead of once per window; a window's tensor is
// then cut out by window_from_frames with exactly the values mel_spectrogram would give it.
struct MelFrames {
    std::vector<float> db;
    std::uint32_t n_mels = 0;
    std::uint64_t n_frames = 0;
};

Result<MelFrames> mel_frames(const float* samples, std::size_t count, const AudioConfig& config,
                             const MelFilterbank& filterbank);

// Frames [first, first + n) as a band-major tensor, floored at their own peak - top_db.
MelTensor window_from_frames(const MelFrames& frames, std::uint64_t first, std::uint64_t n, float top_db);

// In place: 10 log10(max(x, 1e-10)) (NaN counts as the minimum), then floored at peak - top_db.
void power_to_db(float* values, std::size_t count, float top_db);

}  // namespace velmora
