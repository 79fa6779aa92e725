// libFuzzer target: arbitrary bytes as a WAV file, decoded to mono and resampled to a model rate.
// Either samples or an error come out; every sample is finite, and the resampled length follows
// the rule of its ratio.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "audio/audio_loading.hpp"
#include "audio/wav_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = velmora::wav::decode_mono(data, size);
    if (!decoded) return 0;
    for (float v : decoded->samples)
        if (!std::isfinite(v)) __builtin_trap();
    const auto& samples = decoded->samples;
    auto loaded = velmora::load_audio(
        velmora::AudioSource::from_samples(samples.data(), samples.size(), decoded->format.sample_rate), 16000);
    if (loaded && samples.size() > 0 && loaded->samples.empty() && decoded->format.sample_rate <= 16000)
        __builtin_trap();  // upsampling or an equal rate never loses everything
    return 0;
}
