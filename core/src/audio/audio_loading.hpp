// An audio input into mono f32 samples at a model's rate: decode, mix down, resample.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "velmora/error.hpp"

namespace velmora {

// The input, borrowed for the call: a WAV file, or mono samples already in memory.
struct AudioSource {
    enum class Kind { Path, Samples };
    Kind kind = Kind::Path;
    std::filesystem::path path;
    const float* samples = nullptr;
    std::size_t sample_count = 0;
    std::uint32_t sample_rate = 0;

    static AudioSource from_path(std::filesystem::path p) { return {Kind::Path, std::move(p), nullptr, 0, 0}; }
    static AudioSource from_samples(const float* data, std::size_t count, std::uint32_t rate) {
        return {Kind::Samples, {}, data, count, rate};
    }
};

struct LoadedAudio {
    std::vector<float> samples;  // mono, at sample_rate
    std::uint32_t sample_rate = 0;
    float duration_s = 0;  // samples / sample_rate, both as f32
};

Result<LoadedAudio> load_audio(const AudioSource& source, std::uint32_t target_sample_rate);

}  // namespace velmora
