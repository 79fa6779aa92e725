#include "audio/audio_loading.hpp"

#include <cmath>

#include "audio/resample.hpp"
#include "audio/wav_reader.hpp"
#include "base/stopwatch.hpp"
#include "velmora/log.hpp"
#include "velmora/manifest.hpp"

namespace velmora {
namespace {

constexpr const char* kTarget = "velmora_engine_core::preprocess_audio";
static_assert(kMaxModelSampleRate == wav::kMaxSampleRate, "a model's rate is bounded by the rates the reader takes");

struct Decoded {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
};

Result<Decoded> decode(const AudioSource& source) {
    if (source.kind == AudioSource::Kind::Path) {
        VELMORA_ASSIGN_OR_RETURN(wav::MonoAudio audio, wav::read_mono(source.path));
        if (audio.interrupted)
            log::warn("velmora_engine::audio", "recording " + source.path.string() +
                                                   " was not finished (its sizes are placeholders); read to the "
                                                   "end of the file, " +
                                                   std::to_string(audio.samples.size()) + " frames");
        return Decoded{std::move(audio.samples), audio.format.sample_rate};
    }
    for (std::size_t i = 0; i < source.sample_count; ++i)
        if (!std::isfinite(source.samples[i]))
            return fail(EngineError::audio_decode("raw audio samples must be finite"));
    return Decoded{std::vector<float>(source.samples, source.samples + source.sample_count), source.sample_rate};
}

}  // namespace

Result<LoadedAudio> load_audio(const AudioSource& source, std::uint32_t target_sample_rate) {
    if (target_sample_rate == 0)
        return fail(EngineError::invalid_manifest("target_sample_rate must be greater than 0"));
    Stopwatch decode_time;
    VELMORA_ASSIGN_OR_RETURN(Decoded decoded, decode(source));
    if (decoded.sample_rate == 0) return fail(EngineError::audio_decode("audio sample_rate must be greater than 0"));
    log::info(kTarget, "audio.decode",
              {{"stage", std::string("audio.decode")},
               {"duration_ns", decode_time.elapsed_ns()},
               {"samples", std::uint64_t{decoded.samples.size()}},
               {"sample_rate", std::uint64_t{decoded.sample_rate}}});

    Stopwatch resample_time;
    const std::uint32_t from = decoded.sample_rate, to = target_sample_rate;
    VELMORA_ASSIGN_OR_RETURN(std::vector<float> samples, audio::resample(std::move(decoded.samples), from, to));
    log::info(kTarget, "audio.resample",
              {{"stage", std::string("audio.resample")},
               {"duration_ns", resample_time.elapsed_ns()},
               {"from_sr", std::uint64_t{from}},
               {"to_sr", std::uint64_t{to}},
               {"out_samples", std::uint64_t{samples.size()}}});

    LoadedAudio loaded;
    loaded.duration_s = static_cast<float>(samples.size()) / static_cast<float>(to);
    loaded.samples = std::move(samples);
    loaded.sample_rate = to;
    return loaded;
}

}  // namespace velmora
