/*
 * Changes the sample rate of mono audio, in one call or piece by piece, by a rule chosen from the
 * two rates: copying when they are equal, block means or linear interpolation when one is a whole
 * multiple of the other, and chunked FFT filtering otherwise. The streaming form carries an
 * unfinished block, the last sample or a partial chunk from one push to the next, so the way the
 * input is split does not alter the output. finish must follow the last push to release what is
 * held back. Rate pairs for the FFT rule pass checked_chunks before any plan or buffer is made.
 */
#include "audio/resample.hpp"

#include <cmath>
#include <complex>
#include <numeric>
#include <optional>
#include <string>

#include "platform/fft.hpp"

namespace velmora::audio {
namespace {

// Chunk lengths past this, or FFT lengths with a prime factor past the next bound, would make one
// hostile header cost gigabytes or minutes; real rate pairs (8 kHz to 768 kHz against any model
// rate) stay far below both.
constexpr std::uint64_t kMaxChunkFrames = 1u << 21;
// Applied to both transform lengths, since either one alone could be slow.
constexpr std::size_t kMaxPrimeFactor = 97;

// Replaces each block of f samples by its mean. A short last block is divided by its own length,
// so it does not fade towards zero: 1, 2, 3, 4, 5 with f = 2 gives 1.5, 3.5, 5.
std::vector<float> decimate(const std::vector<float>& x, std::uint64_t f) {
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>((x.size() + f - 1) / f));
    for (std::size_t start = 0; start < x.size(); start += f) {
        const std::size_t end = std::min<std::size_t>(x.size(), start + f);
        float sum = 0.0f;
        for (std::size_t i = start; i < end; ++i) sum += x[i];
        out.push_back(sum / static_cast<float>(end - start));
    }
    return out;
}

// Draws a straight line from each sample to the next in f steps: 0, 4 with f = 4 gives 0, 1, 2, 3
// and then 4 four times.
std::vector<float> interpolate(const std::vector<float>& x, std::uint64_t f) {
    std::vector<float> out;
    if (x.empty()) return out;
    out.reserve(static_cast<std::size_t>(x.size() * f));
    const float ff = static_cast<float>(f);
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        for (std::uint64_t k = 0; k < f; ++k) {
            const float t = static_cast<float>(k) / ff;
            out.push_back((1.0f - t) * x[i] + t * x[i + 1]);
        }
    }
    // The last sample has no right neighbour and is held for f frames, which makes the output
    // exactly f times as long as the input.
    out.insert(out.end(), static_cast<std::size_t>(f), x.back());
    return out;
}

// Band-limited resampling in the frequency domain, chunk by chunk. Each input chunk of `in`
// frames is zero-padded to 2 x in and transformed; the spectrum is multiplied by that of a
// windowed-sinc low-pass (Blackman-Harris window, `in` taps, cut-off just below the lower of the
// two Nyquist frequencies), cut or zero-extended to the bins of 2 x out, and transformed back at
// that length. The linear convolution fits the padded length, so nothing wraps around; the second
// half of each chunk's result overlaps the next chunk's first half and is added to it.
class FftResampler {
   public:
    // Lengths, plans, filter and buffers are set up in that order, as each step uses the ones
    // before it. A failed plan comes back as a resampling error.
    static Result<FftResampler> create(std::uint32_t from, std::uint32_t to, ResampleChunks chunks) {
        FftResampler r;
        r.in_ = static_cast<std::size_t>(chunks.in);
        r.out_ = static_cast<std::size_t>(chunks.out);
        auto forward = fft::RealFft::forward_plan(2 * r.in_);
        if (!forward) return fail(EngineError::audio_resample(forward.error().message()));
        auto inverse = fft::RealFft::inverse_plan(2 * r.out_);
        if (!inverse) return fail(EngineError::audio_resample(inverse.error().message()));
        r.forward_ = std::move(*forward);
        r.inverse_ = std::move(*inverse);
        // Runs the forward plan, so it can come only after forward_ has been set.
        r.build_filter(from, to);
        r.padded_.assign(2 * r.in_, 0.0f);
        r.spectrum_.assign(r.in_ + 1, {});
        r.resized_.assign(r.out_ + 1, {});
        r.result_.assign(2 * r.out_, 0.0f);
        // Zeros here mean that the first chunk has nothing from an earlier one added to it.
        r.overlap_.assign(r.out_, 0.0f);
        return r;
    }

    // Processes one chunk of exactly `in` frames and appends `keep` (<= out) output frames.
    void process(const float* chunk, std::size_t keep, std::vector<float>& out) {
        std::copy(chunk, chunk + in_, padded_.begin());
        // Done for each chunk, so the result does not depend on what the transform leaves in its
        // input buffer.
        std::fill(padded_.begin() + static_cast<std::ptrdiff_t>(in_), padded_.end(), 0.0f);
        forward_->forward(padded_.data(), spectrum_.data());
        // Bin k is the same frequency in both spectra because in / out equals from / to: for 44100
        // to 16000 Hz, 44100 / 6174 and 16000 / 2240 are both about 7.14 Hz. Going down, the bins
        // above out_ are dropped; going up, those above in_ are filled with zeros.
        const std::size_t shared = std::min(in_, out_);
        for (std::size_t k = 0; k <= shared; ++k) resized_[k] = spectrum_[k] * filter_[k];
        for (std::size_t k = shared + 1; k <= out_; ++k) resized_[k] = {};
        resized_[out_] = {resized_[out_].real(), 0.0f};  // the output's Nyquist bin is real
        inverse_->inverse(resized_.data(), result_.data());
        // Unscaled transforms: 1 / (2 x in) restores the amplitude at the new rate.
        const float scale = 1.0f / static_cast<float>(2 * in_);
        for (std::size_t i = 0; i < out_; ++i) {
            const float value = result_[i] * scale + overlap_[i];
            // keep limits only what is appended; the overlap is still updated for the whole chunk.
            // What the final chunk leaves there is not given out, so the output keeps the length
            // that its keep sets.
            if (i < keep) out.push_back(value);
            overlap_[i] = result_[out_ + i] * scale;
        }
    }

    std::size_t in() const { return in_; }
    std::size_t out() const { return out_; }

   private:
    void build_filter(std::uint32_t from, std::uint32_t to) {
        // Cut-off in cycles per input sample, 95 % of the lower Nyquist frequency.
        const double cutoff = 0.5 * std::min(1.0, static_cast<double>(to) / from) * 0.95;
        const std::size_t taps = in_;
        // As long as a padded chunk, so that the filter's spectrum has the same bins and the two
        // can be multiplied one by one.
        std::vector<float> h(2 * in_, 0.0f);
        const double centre = (static_cast<double>(taps) - 1.0) / 2.0, pi = 3.14159265358979323846;
        double sum = 0.0;
        std::vector<double> values(taps);
        for (std::size_t n = 0; n < taps; ++n) {
            const double t = static_cast<double>(n) - centre;
            // At t = 0 the quotient would be 0 / 0, so its limit is used. This happens only for an
            // odd number of taps, where the centre falls on a tap.
            const double sinc = t == 0.0 ? 2.0 * cutoff : std::sin(2.0 * pi * cutoff * t) / (pi * t);
            // A single tap would divide by zero here; with phase 0 the later scaling by the sum
            // still makes that tap 1.
            const double phase = taps > 1 ? 2.0 * pi * static_cast<double>(n) / static_cast<double>(taps - 1) : 0.0;
            const double window =
                0.35875 - 0.48829 * std::cos(phase) + 0.14128 * std::cos(2 * phase) - 0.01168 * std::cos(3 * phase);
            values[n] = sinc * window;
            sum += values[n];
        }
        for (std::size_t n = 0; n < taps; ++n) h[n] = static_cast<float>(values[n] / sum);  // unit gain at DC
        filter_.assign(in_ + 1, {});
        forward_->forward(h.data(), filter_.data());
    }

    std::size_t in_ = 0, out_ = 0;
    // Optional so that create can start from an empty object; both are filled by the time it
    // returns one.
    std::optional<fft::RealFft> forward_, inverse_;
    std::vector<std::complex<float>> filter_, spectrum_, resized_;
    // Of these, only overlap_ carries audio from one process call to the next. One object
    // therefore serves one continuous signal, with its chunks in order.
    std::vector<float> padded_, result_, overlap_;
};

Result<ResampleChunks> checked_chunks(std::uint32_t from, std::uint32_t to) {
    const ResampleChunks chunks = fft_resample_chunks(from, to);
    const auto refuse = [&](const std::string& why) {
        return fail(EngineError::audio_resample("cannot resample from " + std::to_string(from) + " Hz to " +
                                                std::to_string(to) + " Hz: " + why));
    };
    // Zero lengths stand for a zero rate. The upper bound is tested before the factoring below,
    // which therefore works on limited numbers.
    if (chunks.in == 0 || chunks.out == 0 || chunks.in > kMaxChunkFrames || chunks.out > kMaxChunkFrames)
        return refuse("chunks of " + std::to_string(chunks.in) + " and " + std::to_string(chunks.out) +
                      " frames are too long");
    const std::size_t worst =
        std::max(fft::largest_prime_factor(2 * chunks.in), fft::largest_prime_factor(2 * chunks.out));
    // 44101 to 16000 Hz is refused here: the rates share no factor, and 44101 has no prime factor
    // up to 97.
    if (worst > kMaxPrimeFactor)
        return refuse("the rate ratio reduces to a prime factor of " + std::to_string(worst) +
                      ", which the FFT resampler does not support");
    return chunks;
}

// The output frames kept of the zero-padded last chunk holding `rest` input frames.
std::size_t tail_frames(std::size_t rest, std::size_t n_in, std::size_t n_out) {
    // With chunks of 3087 and 1120 frames, 1000 remaining frames keep 1120 x 1000 / 3087 = 362.8,
    // rounded to 363. As rest is at most n_in, the result never exceeds n_out; a single remaining
    // frame rounds to none.
    return static_cast<std::size_t>(
        std::round(static_cast<double>(n_out) * static_cast<double>(rest) / static_cast<double>(n_in)));
}

Result<std::vector<float>> fft_resample(const std::vector<float>& x, std::uint32_t from, std::uint32_t to) {
    VELMORA_ASSIGN_OR_RETURN(const ResampleChunks chunks, checked_chunks(from, to));
    std::vector<float> out;
    // Comes after the rate check, so an unsupported pair is an error even without samples.
    if (x.empty()) return out;
    VELMORA_ASSIGN_OR_RETURN(FftResampler resampler, FftResampler::create(from, to, chunks));
    const std::size_t n_in = resampler.in(), n_out = resampler.out();
    // Only an estimate for the allocation, with one chunk to spare; the length itself follows from
    // the chunks processed.
    out.reserve(static_cast<std::size_t>(static_cast<double>(x.size()) * n_out / n_in) + n_out);
    std::size_t at = 0;
    for (; at + n_in <= x.size(); at += n_in) resampler.process(x.data() + at, n_out, out);
    const std::size_t rest = x.size() - at;
    if (rest > 0) {
        // process reads exactly n_in frames, so the remainder must be copied into a full, zeroed
        // chunk.
        std::vector<float> last(n_in, 0.0f);
        std::copy(x.begin() + static_cast<std::ptrdiff_t>(at), x.end(), last.begin());
        resampler.process(last.data(), tail_frames(rest, n_in, n_out), out);
    }
    return out;
}

}  // namespace

// Takes the smallest multiple of the reduced ratio that gives at least 1024 output frames. For
// 44100 to 16000 Hz the ratio is 441 to 160, m = ceil(6.4) = 7, and the chunks are 3087 and 1120.
// Whole multiples keep the ratio exact, so no drift builds up over a long recording.
ResampleChunks fft_resample_chunks(std::uint32_t from, std::uint32_t to) {
    if (from == 0 || to == 0) return {};
    const std::uint64_t g = std::gcd(from, to);
    const float per_chunk = static_cast<float>(to / g);
    const std::uint64_t m = static_cast<std::uint64_t>(std::ceil(1024.0f / per_chunk));
    return {m * (from / g), m * (to / g)};
}

// 48000 to 16000 Hz averages threes, 8000 to 16000 Hz interpolates by 2, and 44100 to 16000 Hz
// goes through the FFT. StreamResampler::create makes the same choice and must change together
// with this one.
Result<std::vector<float>> resample(std::vector<float> samples, std::uint32_t from, std::uint32_t to) {
    if (from == to) return samples;
    if (from > to && from % to == 0) return decimate(samples, from / to);
    if (from < to && to % from == 0) return interpolate(samples, to / from);
    return fft_resample(samples, from, to);
}

}  // namespace velmora::audio

namespace velmora::audio {

struct StreamResampler::State {
    enum class Rule { Same, Decimate, Interpolate, Fft } rule = Rule::Same;
    // The larger rate over the smaller, used only by decimation and interpolation.
    std::uint64_t factor = 1;
    // Decimation: the sum and length of the block begun; interpolation: the last sample seen.
    float sum = 0.0f;
    std::uint64_t count = 0;
    // Optional, because a first sample of 0 must be told apart from no sample at all.
    std::optional<float> previous;
    // FFT: the chunk being filled.
    std::optional<FftResampler> fft;
    std::vector<float> chunk;
    // Frames of chunk in use; below the chunk length whenever push returns.
    std::size_t filled = 0;
    bool finished = false;
};

StreamResampler::StreamResampler() = default;
StreamResampler::~StreamResampler() = default;
StreamResampler::StreamResampler(StreamResampler&&) noexcept = default;
StreamResampler& StreamResampler::operator=(StreamResampler&&) noexcept = default;

// Only the FFT rule can fail, and it alone allocates a chunk.
Result<StreamResampler> StreamResampler::create(std::uint32_t from, std::uint32_t to) {
    StreamResampler r;
    r.state_ = std::make_unique<State>();
    State& s = *r.state_;
    if (from == to) {
        s.rule = State::Rule::Same;
    } else if (from > to && from % to == 0) {
        s.rule = State::Rule::Decimate;
        s.factor = from / to;
    } else if (from < to && to % from == 0) {
        s.rule = State::Rule::Interpolate;
        s.factor = to / from;
    } else {
        s.rule = State::Rule::Fft;
        VELMORA_ASSIGN_OR_RETURN(const ResampleChunks chunks, checked_chunks(from, to));
        VELMORA_ASSIGN_OR_RETURN(FftResampler fft, FftResampler::create(from, to, chunks));
        s.fft.emplace(std::move(fft));
        s.chunk.assign(s.fft->in(), 0.0f);
    }
    return r;
}

// Accepts pieces of any length, even zero, and appends whatever output they complete.
void StreamResampler::push(const float* x, std::size_t n, std::vector<float>& out) {
    State& s = *state_;
    switch (s.rule) {
        case State::Rule::Same:
            out.insert(out.end(), x, x + n);
            return;
        case State::Rule::Decimate:
            for (std::size_t i = 0; i < n; ++i) {
                // With a factor of 3, the pieces 1, 2 and 3, 4 give one output, 2, and leave sum =
                // 4 and count = 1 for the next call. Samples are added in the same order as in
                // decimate, so the rounding agrees too.
                s.sum += x[i];
                if (++s.count == s.factor) {
                    out.push_back(s.sum / static_cast<float>(s.count));
                    s.sum = 0.0f;
                    s.count = 0;
                }
            }
            return;
        case State::Rule::Interpolate: {
            const float ff = static_cast<float>(s.factor);
            for (std::size_t i = 0; i < n; ++i) {
                // A line can be drawn only once its right end is known, so output runs one sample
                // behind and the very first sample gives none.
                if (s.previous) {
                    const float a = *s.previous, b = x[i];
                    for (std::uint64_t k = 0; k < s.factor; ++k) {
                        const float t = static_cast<float>(k) / ff;
                        out.push_back((1.0f - t) * a + t * b);
                    }
                }
                s.previous = x[i];
            }
            return;
        }
        case State::Rule::Fft: {
            const std::size_t n_in = s.fft->in();
            std::size_t at = 0;
            while (at < n) {
                // Takes what is left of the piece or what the chunk still lacks, whichever is
                // less. With 3000 of 3087 frames held, a piece of 5000 is split into 87 to
                // complete the chunk, 3087 processed in place and 1826 stored.
                const std::size_t step = std::min(n - at, n_in - s.filled);
                if (s.filled == 0 && step == n_in) {
                    s.fft->process(x + at, s.fft->out(), out);  // a whole chunk in place
                } else {
                    std::copy(x + at, x + at + step, s.chunk.begin() + static_cast<std::ptrdiff_t>(s.filled));
                    s.filled += step;
                    if (s.filled == n_in) {
                        s.fft->process(s.chunk.data(), s.fft->out(), out);
                        s.filled = 0;
                    }
                }
                at += step;
            }
            return;
        }
    }
}

// Releases what the rule still holds; a second call adds nothing.
void StreamResampler::finish(std::vector<float>& out) {
    State& s = *state_;
    if (s.finished) return;
    s.finished = true;
    switch (s.rule) {
        case State::Rule::Same:
            return;
        case State::Rule::Decimate:
            // Divides by the samples actually held, as decimate does for its short last block.
            if (s.count > 0) out.push_back(s.sum / static_cast<float>(s.count));
            return;
        case State::Rule::Interpolate:
            // Holds the last sample for a whole step, as interpolate does; without input there is
            // nothing to hold.
            if (s.previous) out.insert(out.end(), static_cast<std::size_t>(s.factor), *s.previous);
            return;
        case State::Rule::Fft:
            if (s.filled > 0) {
                // The rest of the chunk may still contain samples from an earlier filling, which
                // would otherwise be heard again at the end.
                std::fill(s.chunk.begin() + static_cast<std::ptrdiff_t>(s.filled), s.chunk.end(), 0.0f);
                s.fft->process(s.chunk.data(), tail_frames(s.filled, s.fft->in(), s.fft->out()), out);
            }
            return;
    }
}

}  // namespace velmora::audio
