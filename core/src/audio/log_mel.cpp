/*
 * Turns mono samples into mel tensors in decibels and works out, in samples, the windows a
 * recording is cut into. The caller builds a filterbank once and passes it with the same
 * configuration to mel_frames, which takes samples through window, FFT, power, band sums and
 * decibels and leaves them unfloored. window_from_frames then reorders a range of those frames and
 * floors it, since the floor depends on the peak of that range alone; mel_spectrogram does both
 * steps over all frames. No state is kept between calls, so filterbank and frames belong to the
 * caller.
 */
#include "audio/log_mel.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "base/stopwatch.hpp"
#include "platform/fft.hpp"
#include "velmora/log.hpp"
#include "velmora/number_text.hpp"

namespace velmora {
namespace {

using number_text::display;

constexpr const char* kTarget = "velmora_engine_core::preprocess_audio";

EngineError preprocess_error(const std::string& text) { return EngineError::audio_preprocess(text); }
EngineError manifest_error(const std::string& text) { return EngineError::invalid_manifest(text); }

// Slaney's mel scale in single precision.
constexpr float kFSp = 200.0f / 3.0f;
constexpr float kMinLogHz = 1000.0f;
// The mel value where the linear part meets the logarithmic one: 1000 / (200 / 3) = 15. Both
// conversions must switch at this same point to stay inverse to each other.
const float kMinLogMel = kMinLogHz / kFSp;
// Above the break, 27 mels multiply the frequency by 6.4, so 6400 Hz lies at 15 + 27 = 42 mel.
const float kLogStep = std::log(6.4f) / 27.0f;

float hz_to_mel(float hz) { return hz < kMinLogHz ? hz / kFSp : kMinLogMel + std::log(hz / kMinLogHz) / kLogStep; }
float mel_to_hz(float mel) {
    return mel < kMinLogMel ? mel * kFSp : kMinLogHz * std::exp((mel - kMinLogMel) * kLogStep);
}

// max(x, floor) where a NaN x gives the floor: std::fmax's result, without its library call.
inline float at_least(float x, float floor) { return x > floor ? x : floor; }

// The stage name goes to the logger and is also stored as a field; the two common fields are put
// ahead of the caller's own.
void stage_event(const char* stage, std::uint64_t ns, std::vector<log::Field> fields) {
    fields.insert(fields.begin(), {{"stage", std::string(stage)}, {"duration_ns", ns}});
    log::info(kTarget, stage, std::move(fields));
}

}  // namespace

Status validate_audio_config(const AudioConfig& c) {
    if (c.sample_rate == 0) return fail(preprocess_error("audio sample_rate must be greater than 0"));
    // The Hann window divides by n_fft - 1, which would be zero for a length of 1.
    if (c.n_fft < 2) return fail(preprocess_error("audio n_fft must be at least 2, got " + std::to_string(c.n_fft)));
    if (c.hop_length == 0) return fail(preprocess_error("audio hop_length must be greater than 0"));
    if (c.n_mels == 0) return fail(preprocess_error("audio n_mels must be greater than 0"));
    // Finiteness is tested first because comparisons with NaN are false, so a NaN bound would pass
    // the range tests. The strict fmin < fmax gives the mel points a range to spread over.
    if (!std::isfinite(c.fmin) || !std::isfinite(c.fmax) || c.fmin < 0.0f || c.fmin >= c.fmax)
        return fail(preprocess_error("audio frequency bounds must be finite with 0 <= fmin < fmax, got fmin=" +
                                     display(c.fmin) + " fmax=" + display(c.fmax)));
    const float nyquist = static_cast<float>(c.sample_rate) * 0.5f;
    // Equality is allowed: at 16000 Hz an fmax of 8000 passes.
    if (c.fmax > nyquist)
        return fail(preprocess_error("audio fmax must not exceed Nyquist frequency " + display(nyquist) + ", got " +
                                     display(c.fmax)));
    if (!std::isfinite(c.top_db) || c.top_db <= 0.0f)
        return fail(preprocess_error("audio top_db must be finite and positive, got " + display(c.top_db)));
    // Sizes no manifest may ask for (checked when it is read); here before anything is allocated.
    if (auto problem = mel_size_problem(c)) return fail(preprocess_error(*problem));
    return ok();
}

// Converts seconds to samples, for example 3 s at 16000 Hz to 48000. The inputs are checked before
// the products, and the resulting counts again afterwards.
Result<SegmentGeometry> resolve_segment_geometry(float duration, float stride, float threshold,
                                                 std::uint32_t sample_rate, std::uint32_t n_fft) {
    if (sample_rate == 0) return fail(manifest_error("audio sample_rate must be greater than 0"));
    if (n_fft < 2) return fail(manifest_error("audio n_fft must be at least 2, got " + std::to_string(n_fft)));
    if (!std::isfinite(duration) || !(duration > 0.0f))
        return fail(manifest_error("segment_duration_s must be finite and > 0, got " + display(duration)));
    if (!std::isfinite(stride) || !(stride > 0.0f))
        return fail(manifest_error("stride_s must be finite and > 0, got " + display(stride)));
    // The threshold has no part in the geometry; it is only checked along with the two durations.
    if (!std::isfinite(threshold) || threshold < 0.0f || threshold > 1.0f)
        return fail(manifest_error("confidence_threshold must be finite and in [0,1], got " + display(threshold)));
    const float rate = static_cast<float>(sample_rate);
    const float d = duration * rate, s = stride * rate;
    // A power of two, so a float holds it exactly and the limit itself is not rounded.
    constexpr float kTwoTo64 = 18446744073709551616.0f;
    if (!std::isfinite(d) || d > kTwoTo64)
        return fail(
            manifest_error("segment_duration_s * sample_rate must produce a finite sample count, got " + display(d)));
    if (!std::isfinite(s) || s > kTwoTo64)
        return fail(manifest_error("stride_s * sample_rate must produce a finite sample count, got " + display(s)));
    SegmentGeometry g{round_to_u64(d), round_to_u64(s)};
    // A positive duration can still be a small part of one sample: 0.00001 s x 16000 = 0.16. That
    // is why the count is tested as well as the seconds.
    if (g.segment_samples == 0) return fail(manifest_error("segment duration results in 0 samples"));
    // With a stride of zero segment_starts would stay at the same start and never end.
    if (g.stride_samples == 0) return fail(manifest_error("segment stride results in 0 samples"));
    // A segment must hold at least one whole FFT frame, or mel_frames would find none in it.
    if (g.segment_samples < n_fft)
        return fail(manifest_error("segment_samples (" + std::to_string(g.segment_samples) + ") must be >= n_fft (" +
                                   std::to_string(n_fft) +
                                   ") — adjust segment_duration_s or n_fft in the audio manifest"));
    return g;
}

// For n = 11, length = 4 and stride = 3 the starts are 0, 3, 6 and 9, the last window running 2
// samples past the end; for n = 10 they stop at 6, which ends exactly there. No samples give no
// starts.
std::vector<std::uint64_t> segment_starts(std::uint64_t n, std::uint64_t length, std::uint64_t stride) {
    std::vector<std::uint64_t> starts;
    for (std::uint64_t start = 0; start < n;) {
        starts.push_back(start);
        // Subtracting cannot wrap because start < n holds here, whereas start + length could
        // overflow.
        if (length >= n - start) break;
        start += stride;
    }
    return starts;
}

Result<LoadedAudio> load_audio_with_config(const AudioSource& source, const AudioConfig& config) {
    // A bad configuration is reported before the source is touched.
    VELMORA_TRY(validate_audio_config(config));
    return load_audio(source, config.sample_rate);
}

Result<std::unique_ptr<AudioStream>> open_audio_with_config(const AudioSource& source, const AudioConfig& config) {
    VELMORA_TRY(validate_audio_config(config));
    return AudioStream::open(source, config.sample_rate);
}

// Places n_mels + 2 points evenly on the mel scale and makes band m a triangle that rises from
// point m to m + 1 and falls to m + 2, so neighbouring bands overlap. The edges stay fractional
// bin positions and are not rounded to whole bins.
Result<MelFilterbank> build_mel_filterbank(const AudioConfig& c) {
    VELMORA_TRY(validate_audio_config(c));
    MelFilterbank bank;
    bank.n_mels = c.n_mels;
    // A real FFT gives bins 0 to n_fft / 2 inclusive: 201 for an n_fft of 400.
    bank.n_freqs = c.n_fft / 2 + 1;
    const std::uint32_t points = c.n_mels + 2;
    const float mel_min = hz_to_mel(c.fmin), mel_max = hz_to_mel(c.fmax);
    std::vector<float> hz(points), bin(points);
    const float bin_width = static_cast<float>(c.sample_rate) / static_cast<float>(c.n_fft);
    for (std::uint32_t j = 0; j < points; ++j) {
        const float mel = static_cast<float>(j) * (mel_max - mel_min) / static_cast<float>(c.n_mels + 1) + mel_min;
        hz[j] = mel_to_hz(mel);
        // With 16000 Hz and n_fft = 400 a bin is 40 Hz wide, so 1000 Hz falls on bin 25.
        bin[j] = hz[j] / bin_width;
    }
    bank.weights.assign(static_cast<std::size_t>(bank.n_mels) * bank.n_freqs, 0.0f);
    bank.first.assign(bank.n_mels, 0);
    bank.last.assign(bank.n_mels, 0);
    for (std::uint32_t m = 0; m < c.n_mels; ++m) {
        const float l = bin[m], centre = bin[m + 1], u = bin[m + 2];
        // Gives each triangle unit area over Hz: a band from 200 to 400 Hz has peak 0.01, and 200
        // x 0.01 / 2 = 1.
        const float norm = 2.0f / (hz[m + 2] - hz[m]);
        float* row = bank.weights.data() + static_cast<std::size_t>(m) * bank.n_freqs;
        for (std::uint32_t k = 0; k < bank.n_freqs; ++k) {
            const float x = static_cast<float>(k);
            float w = 0.0f;
            // Points that coincide after rounding would make a side zero wide; these tests skip
            // such a side and its division by zero. A bin exactly on the centre belongs to the
            // falling side and gets weight 1 before scaling.
            if (l < centre) {
                if (l <= x && x < centre)
                    w = (x - l) / (centre - l);
                else if (centre < u && centre <= x && x <= u)
                    w = (u - x) / (u - centre);
            } else if (centre < u) {
                if (centre <= x && x <= u) w = (u - x) / (u - centre);
            }
            row[k] = w * norm;
        }
        // Non-zero weights in columns 3 to 5 give [3, 6). A band too narrow to contain a bin keeps
        // [0, 0), so its sum is zero.
        std::uint32_t first = 0, last = 0;
        for (std::uint32_t k = 0; k < bank.n_freqs; ++k)
            if (row[k] != 0.0f) {
                // last holds k + 1 and so is at least 1 after a hit; zero therefore means none has
                // been found yet, even when the first hit is column 0.
                if (last == 0) first = k;
                last = k + 1;
            }
        bank.first[m] = first;
        bank.last[m] = last;
    }
    return bank;
}

// Needs two passes, as the floor is known only after the peak. With top_db = 80, the powers 1,
// 0.001 and 1e-12 become 0, -30 and -100 dB, and the last is then raised to -80.
void power_to_db(float* values, std::size_t count, float top_db) {
    if (count == 0) return;
    float peak = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = 10.0f * std::log10(at_least(values[i], 1e-10f));
        peak = at_least(values[i], peak);
    }
    const float floor = peak - top_db;
    for (std::size_t i = 0; i < count; ++i) values[i] = at_least(values[i], floor);
}

namespace {

// Tests that the bank agrees with itself before comparing it with the configuration. The
// projection walks the weights by raw pointer, so their size must match the rows and columns it
// assumes.
Status check_filterbank(const AudioConfig& c, const MelFilterbank& bank) {
    if (bank.n_mels == 0 || bank.n_freqs == 0 ||
        bank.weights.size() != static_cast<std::size_t>(bank.n_mels) * bank.n_freqs)
        return fail(preprocess_error("invalid mel filterbank dimensions: n_mels=" + std::to_string(bank.n_mels) +
                                     " n_freqs=" + std::to_string(bank.n_freqs) +
                                     " data_len=" + std::to_string(bank.weights.size())));
    const std::uint32_t n_freqs = c.n_fft / 2 + 1;
    if (bank.n_mels != c.n_mels || bank.n_freqs != n_freqs)
        return fail(preprocess_error(
            "mel filterbank dimensions do not match config: filterbank n_mels=" + std::to_string(bank.n_mels) +
            " n_freqs=" + std::to_string(bank.n_freqs) + ", expected n_mels=" + std::to_string(c.n_mels) +
            " n_freqs=" + std::to_string(n_freqs)));
    return ok();
}

}  // namespace

Result<MelFrames> mel_frames(const float* samples, std::size_t count, const AudioConfig& c, const MelFilterbank& bank) {
    VELMORA_TRY(validate_audio_config(c));
    VELMORA_TRY(check_filterbank(c, bank));
    const std::size_t n_fft = c.n_fft, hop = c.hop_length, n_freqs = bank.n_freqs, n_mels = c.n_mels;
    auto plan = fft::RealFft::forward_plan(n_fft);
    if (!plan) return fail(preprocess_error("FFT error: " + plan.error().message()));
    std::vector<float> window(n_fft);
    // Dividing by n_fft - 1 makes the window symmetric, with both ends at zero: length 5 gives 0,
    // 0.5, 1, 0.5, 0.
    const float denominator = static_cast<float>(n_fft - 1);
    for (std::size_t i = 0; i < n_fft; ++i)
        window[i] = (1.0f - std::cos(static_cast<float>(i) * 6.2831855f / denominator)) * 0.5f;

    MelFrames out;
    out.n_mels = c.n_mels;
    // Only whole frames count: 1000 samples with n_fft = 400 and hop = 160 give 600 / 160 + 1 = 4,
    // and the last 120 samples go unused. The comparison keeps the unsigned subtraction from
    // wrapping.
    out.n_frames = count >= n_fft ? (count - n_fft) / hop + 1 : 0;
    out.db.resize(static_cast<std::size_t>(out.n_frames) * n_mels);
    std::vector<float> frame(n_fft), power(n_freqs);
    std::vector<std::complex<float>> bins(n_freqs);
    // Times are summed over the frames so that each stage logs one event per call, not one per
    // frame.
    std::uint64_t window_ns = 0, fft_ns = 0, mel_ns = 0;
    for (std::uint64_t t = 0; t < out.n_frames; ++t) {
        Stopwatch windowing;
        const float* x = samples + t * hop;
        // The product goes to a separate buffer because overlapping frames need the original
        // samples again.
        for (std::size_t i = 0; i < n_fft; ++i) frame[i] = x[i] * window[i];
        window_ns += windowing.elapsed_ns();
        Stopwatch transform;
        plan->forward(frame.data(), bins.data());
        for (std::size_t k = 0; k < n_freqs; ++k)
            power[k] = bins[k].real() * bins[k].real() + bins[k].imag() * bins[k].imag();
        fft_ns += transform.elapsed_ns();
        // The mel projection: only each band's non-zero columns, added in increasing order, so each
        // sum equals the dense product's.
        Stopwatch projection;
        float* mel = out.db.data() + t * n_mels;
        for (std::size_t m = 0; m < n_mels; ++m) {
            const float* w = bank.weights.data() + m * n_freqs;
            float sum = 0.0f;
            for (std::uint32_t k = bank.first[m]; k < bank.last[m]; ++k) sum += w[k] * power[k];
            mel[m] = sum;
        }
        mel_ns += projection.elapsed_ns();
    }
    // The first two events come before the test for no frames, so a segment that is too short
    // still logs them with n_frames = 0.
    stage_event("audio.preprocess.window_frame", window_ns, {{"n_frames", out.n_frames}});
    stage_event("audio.preprocess.fft", fft_ns, {{"n_frames", out.n_frames}});
    if (out.n_frames == 0) return fail(preprocess_error("Audio segment too short for STFT"));
    stage_event("audio.preprocess.mel_gemm", mel_ns, {{"n_mels", std::uint64_t{n_mels}}, {"n_frames", out.n_frames}});
    Stopwatch decibels;
    // top_db is not applied here: a floor from the whole recording's peak would differ from the
    // one each window must get.
    for (float& v : out.db) v = 10.0f * std::log10(at_least(v, 1e-10f));
    stage_event("audio.preprocess.power_to_db", decibels.elapsed_ns(), {{"n_values", std::uint64_t{out.db.size()}}});
    return out;
}

// Requires first + n <= frames.n_frames, as the range is read through a plain pointer.
MelTensor window_from_frames(const MelFrames& frames, std::uint64_t first, std::uint64_t n, float top_db) {
    MelTensor tensor;
    tensor.n_mels = frames.n_mels;
    tensor.n_frames = n;
    tensor.values.resize(static_cast<std::size_t>(frames.n_mels) * n);
    const float* source = frames.db.data() + first * frames.n_mels;
    float peak = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) * frames.n_mels; ++i) peak = at_least(source[i], peak);
    // With top_db = 80, a window peaking at -10 dB is floored at -90. One peaking at -50 gets
    // -130, below the -100 dB minimum, and stays unchanged.
    const float floor = peak - top_db;
    // Swaps the order from frame-major to band-major: with 2 bands and 3 frames, band 1 of frame 0
    // moves from index 1 to index 3.
    for (std::uint64_t t = 0; t < n; ++t)
        for (std::uint32_t m = 0; m < frames.n_mels; ++m)
            tensor.values[m * n + t] = at_least(source[t * frames.n_mels + m], floor);
    return tensor;
}

Result<MelTensor> mel_spectrogram(const float* samples, std::size_t count, const AudioConfig& c,
                                  const MelFilterbank& bank) {
    VELMORA_ASSIGN_OR_RETURN(MelFrames frames, mel_frames(samples, count, c, bank));
    return window_from_frames(frames, 0, frames.n_frames, c.top_db);
}

}  // namespace velmora
