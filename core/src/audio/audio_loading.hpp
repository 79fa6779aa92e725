// An audio input into mono f32 samples at a model's rate: decode, mix down, resample.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

// What the recording itself is, before any resampling: its own rate, its channels, and its length
// as its frames over its rate (both f32).
struct RecordingFacts {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint64_t frames = 0;
    float duration_s = 0;
};

// load_audio a piece at a time: the samples it returns, in the same order and with the same values
// and errors, read, mixed and resampled a few MiB of the file at a time, so that a night of audio
// is held no more than a minute of it. Header errors and rate refusals come from open; a damaged
// data chunk fails the read that reaches it. The decode and resample events are logged once the
// recording is read, with the time spent in each stage.
class AudioStream {
   public:
    static Result<std::unique_ptr<AudioStream>> open(const AudioSource& source, std::uint32_t target_sample_rate);
    ~AudioStream();

    // Appends the next samples at the target rate to `out`; false once the recording is read (that
    // last call may still append the resampler's tail).
    Result<bool> read(std::vector<float>& out);

    std::uint32_t sample_rate() const { return target_; }
    // Final once read returned false.
    const RecordingFacts& facts() const { return facts_; }

   private:
    AudioStream();
    struct Reader;
    std::unique_ptr<Reader> reader_;
    std::uint32_t target_ = 0;
    RecordingFacts facts_;
    std::uint64_t out_samples_ = 0;
    std::uint64_t decode_ns_ = 0, resample_ns_ = 0;
    bool ended_ = false;
    std::vector<float> piece_;
};

}  // namespace velmora
