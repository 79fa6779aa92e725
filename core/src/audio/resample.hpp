// Sample-rate conversion of one channel: block-average decimation and linear upsampling for
// integer ratios, and a band-limited FFT resampler with fixed chunk lengths for any other ratio.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "velmora/error.hpp"

namespace velmora::audio {

// Chunk lengths of the FFT resampler: g = gcd(from, to), m = ceil(1024 / (to / g)) in f32,
// `in` = m x from / g frames in, `out` = m x to / g frames out.
struct ResampleChunks {
    std::uint64_t in = 0, out = 0;
};
ResampleChunks fft_resample_chunks(std::uint32_t from, std::uint32_t to);

// Converts `samples` from `from` Hz to `to` Hz by the first rule that applies: unchanged, block
// averaging (from a multiple of to), linear interpolation (to a multiple of from), FFT resampling.
// Errors are AudioResample errors.
Result<std::vector<float>> resample(std::vector<float> samples, std::uint32_t from, std::uint32_t to);

// The same conversion fed a piece at a time, each output value equal to resample's over the whole
// input: block sums and interpolation pairs carry across pieces, the FFT resampler keeps its
// partial chunk and overlap. Only a partial block, one sample or one chunk is held between pieces.
class StreamResampler {
   public:
    // The FFT resampler's refusals of a rate pair come here, before any sample.
    static Result<StreamResampler> create(std::uint32_t from, std::uint32_t to);
    StreamResampler(StreamResampler&&) noexcept;
    StreamResampler& operator=(StreamResampler&&) noexcept;
    ~StreamResampler();

    // Appends to `out` the output values that `n` more input samples complete.
    void push(const float* samples, std::size_t n, std::vector<float>& out);
    // Appends the output of what is left (the last block, the last sample repeated, the padded
    // last chunk); once.
    void finish(std::vector<float>& out);

   private:
    StreamResampler();
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velmora::audio
