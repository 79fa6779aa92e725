// Sample-rate conversion of one channel: block-average decimation and linear upsampling for
// integer ratios, and a band-limited FFT resampler with fixed chunk lengths for any other ratio.
#pragma once

#include <cstdint>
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

}  // namespace velmora::audio
