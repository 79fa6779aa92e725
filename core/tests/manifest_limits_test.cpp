// The size limits of a manifest at their edges: the largest size is taken, one step more is refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "audio/log_mel.hpp"
#include "test_support.hpp"
#include "velmora/manifest.hpp"

namespace velmora {
namespace {

using testing::expect_error;

AudioConfig mel(std::uint32_t sample_rate, std::uint32_t n_fft, std::uint32_t hop_length, std::uint32_t n_mels) {
    return {sample_rate, n_fft, hop_length, n_mels, 0.0f, 100.0f, 80.0f, "hann_symmetric", "slaney", "slaney"};
}

Preprocessing mel_preprocessing(const AudioConfig& config) {
    Preprocessing pre;
    pre.method = Preprocessing::Method::MelSpectrogram;
    pre.audio = config;
    return pre;
}

TEST(ManifestLimits, PictureSides) {
    EXPECT_EQ(picture_size_problem("input_size", {kMaxInputSide, 1}), std::nullopt);
    EXPECT_EQ(picture_size_problem("tile_size", {1, kMaxInputSide + 1}),
              "tile_size [1, 16385] exceeds the limit of 16384 pixels a side");
    // 3 x 9459 x 9459 float32 values fit in 1 GiB, 3 x 9460 x 9460 do not.
    EXPECT_EQ(picture_size_problem("input_size", {9459, 9459}), std::nullopt);
    EXPECT_EQ(picture_size_problem("input_size", {9460, 9460}),
              "input_size [9460, 9460], an input tensor of 3 × 9460 × 9460 float32 values (1073899200 bytes), "
              "exceeds the limit of 1073741824 bytes");
}

TEST(ManifestLimits, MelSettings) {
    EXPECT_EQ(sample_rate_problem(kMaxModelSampleRate), std::nullopt);
    EXPECT_EQ(sample_rate_problem(4'000'000'000u), "sample_rate (4000000000) exceeds the limit of 768000 Hz");
    EXPECT_EQ(mel_size_problem(mel(16000, 1u << 17, 320, 64)), "n_fft (131072) exceeds the limit of 65536");
    EXPECT_EQ(mel_size_problem(mel(16000, 1024, 320, kMaxMelBands + 1)), "n_mels (4097) exceeds the limit of 4096");
    EXPECT_EQ(mel_size_problem(mel(16000, 4096, 320, kMaxMelBands)), std::nullopt);  // 4096 x 2049 values
    EXPECT_EQ(mel_size_problem(mel(16000, 8192, 320, kMaxMelBands)),
              "the mel filterbank, n_mels × (n_fft / 2 + 1) = 4096 × 4097 = 16781312 values, exceeds the limit of "
              "16777216 values");
    // Checked before the filterbank is built: ten million bands would take gigabytes.
    expect_error(build_mel_filterbank(mel(16000, 1024, 320, 10'000'000)), ErrorKind::AudioPreprocess,
                 "Audio preprocessing error: n_mels (10000000) exceeds the limit of 4096");
}

TEST(ManifestLimits, OneWindow) {
    // 1024 s at 16384 Hz is exactly 2^24 samples; a sixteenth of a second more is too long.
    const Preprocessing thin = mel_preprocessing(mel(16384, 1024, 1024, 1));
    EXPECT_EQ(window_size_problem(thin, 1024.0f), std::nullopt);
    EXPECT_EQ(window_size_problem(thin, 1024.0625f),
              "segment_duration_s × sample_rate (1024.0625 × 16384 = 16778240 samples) exceeds the limit of 16777216 "
              "samples a window");
    EXPECT_EQ(window_size_problem(thin, 1e6f),
              "segment_duration_s × sample_rate (1000000 × 16384 = 16384000000 samples) exceeds the limit of "
              "16777216 samples a window");
    // 8 s at 16384 Hz with a hop of 1: 130049 frames; 129 bands fit in 2^24 values, 130 do not.
    EXPECT_EQ(window_size_problem(mel_preprocessing(mel(16384, 1024, 1, 129)), 8.0f), std::nullopt);
    EXPECT_EQ(window_size_problem(mel_preprocessing(mel(16384, 1024, 1, 130)), 8.0f),
              "the spectrogram of one window, n_mels × frames = 130 × 130049 = 16906370 values (frames = "
              "(segment_duration_s × sample_rate - n_fft) / hop_length + 1), exceeds the limit of 16777216 values");
    Preprocessing raw;
    raw.method = Preprocessing::Method::RawAudio;
    raw.sample_rate = 32000;
    raw.window_samples = kMaxWindowValues;
    EXPECT_EQ(window_size_problem(raw, 524.288f), std::nullopt);
    raw.window_samples = kMaxWindowValues + 1;
    EXPECT_EQ(window_size_problem(raw, 524.288f), "window_samples (16777217) exceeds the limit of 16777216 samples");
}

}  // namespace
}  // namespace velmora
