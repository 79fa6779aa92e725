// The sizes a manifest (or a call's window override) may ask for: each refusal names the keys and
// the limit, so a model that could never fit in memory fails once when it loads.
#include <cmath>

#include "velmora/manifest.hpp"
#include "velmora/number_text.hpp"

namespace velmora {
namespace {

using number_text::display;

std::string count(std::uint64_t n) { return std::to_string(n); }

std::string beyond(const std::string& what, std::uint64_t limit, const char* unit) {
    return what + " exceeds the limit of " + count(limit) + unit;
}

}  // namespace

std::optional<std::string> picture_size_problem(const char* key, const std::array<std::uint32_t, 2>& size) {
    const std::string named = std::string(key) + " [" + count(size[0]) + ", " + count(size[1]) + "]";
    if (size[0] > kMaxInputSide || size[1] > kMaxInputSide) return beyond(named, kMaxInputSide, " pixels a side");
    const std::uint64_t bytes = 3 * std::uint64_t{size[0]} * size[1] * sizeof(float);
    if (bytes > kMaxInputTensorBytes)
        return beyond(named + ", an input tensor of 3 × " + count(size[1]) + " × " + count(size[0]) +
                          " float32 values (" + count(bytes) + " bytes),",
                      kMaxInputTensorBytes, " bytes");
    return std::nullopt;
}

std::optional<std::string> sample_rate_problem(std::uint32_t sample_rate) {
    if (sample_rate <= kMaxModelSampleRate) return std::nullopt;
    return beyond("sample_rate (" + count(sample_rate) + ")", kMaxModelSampleRate, " Hz");
}

std::optional<std::string> mel_size_problem(const AudioConfig& c) {
    if (auto problem = sample_rate_problem(c.sample_rate)) return problem;
    if (c.n_fft > kMaxFftSize) return beyond("n_fft (" + count(c.n_fft) + ")", kMaxFftSize, "");
    if (c.n_mels > kMaxMelBands) return beyond("n_mels (" + count(c.n_mels) + ")", kMaxMelBands, "");
    const std::uint64_t n_freqs = c.n_fft / 2 + 1, values = std::uint64_t{c.n_mels} * n_freqs;
    if (values > kMaxFilterbankValues)
        return beyond("the mel filterbank, n_mels × (n_fft / 2 + 1) = " + count(c.n_mels) + " × " + count(n_freqs) +
                          " = " + count(values) + " values,",
                      kMaxFilterbankValues, " values");
    return std::nullopt;
}

std::optional<std::string> window_size_problem(const Preprocessing& pre, float segment_duration_s) {
    switch (pre.method) {
        case Preprocessing::Method::Letterbox:
        case Preprocessing::Method::Resize:
            return std::nullopt;
        case Preprocessing::Method::RawAudio:
            if (pre.window_samples > kMaxWindowValues)
                return beyond("window_samples (" + count(pre.window_samples) + ")", kMaxWindowValues, " samples");
            return std::nullopt;
        case Preprocessing::Method::MelSpectrogram:
            break;
    }
    const AudioConfig& c = pre.audio;
    // As the window is computed when a recording is cut: in f32, rounded half away from zero. Near
    // 2^24 every f32 is a whole number, so the rounded count is within the limit exactly when the
    // product is.
    const float product = segment_duration_s * static_cast<float>(c.sample_rate);
    if (!(product <= static_cast<float>(kMaxWindowValues)))
        return beyond("segment_duration_s × sample_rate (" + display(segment_duration_s) + " × " +
                          count(c.sample_rate) + " = " + display(product) + " samples)",
                      kMaxWindowValues, " samples a window");
    const std::uint64_t samples = round_to_u64(product);
    if (c.hop_length == 0 || samples < c.n_fft) return std::nullopt;  // refused by their own rules
    const std::uint64_t frames = (samples - c.n_fft) / c.hop_length + 1, values = std::uint64_t{c.n_mels} * frames;
    if (values > kMaxWindowValues)
        return beyond("the spectrogram of one window, n_mels × frames = " + count(c.n_mels) + " × " + count(frames) +
                          " = " + count(values) +
                          " values (frames = (segment_duration_s × sample_rate - n_fft) / hop_length + 1),",
                      kMaxWindowValues, " values");
    return std::nullopt;
}

}  // namespace velmora
