/*
 * Turns an audio input into mono samples at a requested rate, either in one call or piece by
 * piece. load_audio decodes the whole input and then resamples the whole buffer. AudioStream::open
 * prepares a source and one resampler, and each read passes the next piece through that same
 * resampler, so its state carries over from piece to piece. Both ways refuse a zero rate on either
 * side and in-memory samples that are not finite. Both log a decode and a resample event, the
 * stream only at the end of its last read.
 */
#include "audio/audio_loading.hpp"

#include <cmath>
#include <optional>

#include "audio/recording_reader.hpp"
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

// The reader is opened first for any path because it tells whether the file is WAV. Other formats
// are gathered into one buffer until next reports no more, while WAV files are read again from the
// path by wav::read_mono. In-memory samples are copied, so the result does not depend on the
// caller's buffer.
Result<Decoded> decode(const AudioSource& source) {
    if (source.kind == AudioSource::Kind::Path) {
        VELMORA_ASSIGN_OR_RETURN(audio::RecordingReader reader, audio::RecordingReader::open(source.path));
        if (!reader.is_wav()) {
            Decoded decoded;
            decoded.sample_rate = reader.sample_rate();
            for (;;) {
                VELMORA_ASSIGN_OR_RETURN(bool more, reader.next(decoded.samples));
                if (!more) return decoded;
            }
        }
        // A WAV file is read whole, as it always was.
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
    // A file's own rate is known only after decoding, so this check cannot join the one on the
    // target rate above.
    if (decoded.sample_rate == 0) return fail(EngineError::audio_decode("audio sample_rate must be greater than 0"));
    // Logged before the samples are moved into the resampler, while their count can still be read.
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
    // Taken from the resampled count, before the move below empties the vector: 48000 samples at
    // 32000 Hz give 1.5 s.
    loaded.duration_s = static_cast<float>(samples.size()) / static_cast<float>(to);
    loaded.samples = std::move(samples);
    loaded.sample_rate = to;
    return loaded;
}

// Either file or samples supplies the input. The samples pointer is borrowed, so an in-memory
// source must stay alive until the first read has consumed it.
struct AudioStream::Reader {
    std::optional<audio::RecordingReader> file;
    std::filesystem::path path;
    const float* samples = nullptr;  // in memory: the whole input, given as one piece
    std::size_t count = 0;
    std::optional<audio::StreamResampler> resampler;
};

AudioStream::AudioStream() = default;
// Defined here, where Reader is complete, because the unique_ptr to it needs the full type to
// delete it.
AudioStream::~AudioStream() = default;

Result<std::unique_ptr<AudioStream>> AudioStream::open(const AudioSource& source, std::uint32_t target_sample_rate) {
    if (target_sample_rate == 0)
        return fail(EngineError::invalid_manifest("target_sample_rate must be greater than 0"));
    // The constructor is private, which std::make_unique could not call.
    std::unique_ptr<AudioStream> stream(new AudioStream());
    stream->target_ = target_sample_rate;
    stream->reader_ = std::make_unique<Reader>();
    Reader& r = *stream->reader_;
    Stopwatch decode_time;
    if (source.kind == AudioSource::Kind::Path) {
        VELMORA_ASSIGN_OR_RETURN(audio::RecordingReader file, audio::RecordingReader::open(source.path));
        stream->facts_.sample_rate = file.sample_rate();
        stream->facts_.channels = file.channels();
        r.file.emplace(std::move(file));
        r.path = source.path;
    } else {
        for (std::size_t i = 0; i < source.sample_count; ++i)
            if (!std::isfinite(source.samples[i]))
                return fail(EngineError::audio_decode("raw audio samples must be finite"));
        r.samples = source.samples;
        r.count = source.sample_count;
        stream->facts_.sample_rate = source.sample_rate;
        stream->facts_.channels = 1;
    }
    if (stream->facts_.sample_rate == 0)
        return fail(EngineError::audio_decode("audio sample_rate must be greater than 0"));
    // The logged decode time starts with the cost of opening the file or checking the samples;
    // each read adds its own share.
    stream->decode_ns_ = decode_time.elapsed_ns();
    Stopwatch resample_time;
    VELMORA_ASSIGN_OR_RETURN(audio::StreamResampler resampler,
                             audio::StreamResampler::create(stream->facts_.sample_rate, target_sample_rate));
    r.resampler.emplace(std::move(resampler));
    stream->resample_ns_ = resample_time.elapsed_ns();
    return stream;
}

// In-memory input takes two calls: the first hands over everything and returns true, the second
// finds no source left, flushes the resampler and returns false. With a null samples pointer the
// first call already ends the stream.
Result<bool> AudioStream::read(std::vector<float>& out) {
    if (ended_) return false;
    Reader& r = *reader_;
    const std::size_t before = out.size();
    Stopwatch decode_time;
    bool more = false;
    const float* piece = nullptr;
    std::size_t count = 0;
    if (r.file) {
        // Cleared so that count covers this piece alone; the vector keeps its capacity for the
        // next one.
        piece_.clear();
        VELMORA_ASSIGN_OR_RETURN(more, r.file->next(piece_));
        piece = piece_.data();
        count = piece_.size();
    } else if (r.samples) {
        more = true;
        piece = r.samples;
        count = r.count;
        // Null marks the input as delivered, which makes the next call the last.
        r.samples = nullptr;
    }
    // Counts frames at the source's rate, before resampling, even when they arrive with the call
    // that ends the recording.
    facts_.frames += count;
    decode_ns_ += decode_time.elapsed_ns();
    Stopwatch resample_time;
    if (count > 0) r.resampler->push(piece, count, out);
    // Must follow push, so that samples delivered by the final call are resampled before the tail
    // is flushed.
    if (!more) r.resampler->finish(out);
    resample_ns_ += resample_time.elapsed_ns();
    // Only the growth is counted, since out may already hold samples from earlier calls.
    out_samples_ += out.size() - before;
    if (more) return true;

    // Later calls return false at once, so the tail is not flushed twice and the events are not
    // logged again.
    ended_ = true;
    facts_.duration_s = static_cast<float>(facts_.frames) / static_cast<float>(facts_.sample_rate);
    if (r.file && r.file->interrupted())
        log::warn("velmora_engine::audio", "recording " + r.path.string() +
                                               " was not finished (its sizes are placeholders); read to the end of "
                                               "the file, " +
                                               std::to_string(facts_.frames) + " frames");
    log::info(kTarget, "audio.decode",
              {{"stage", std::string("audio.decode")},
               {"duration_ns", decode_ns_},
               {"samples", facts_.frames},
               {"sample_rate", std::uint64_t{facts_.sample_rate}}});
    log::info(kTarget, "audio.resample",
              {{"stage", std::string("audio.resample")},
               {"duration_ns", resample_ns_},
               {"from_sr", std::uint64_t{facts_.sample_rate}},
               {"to_sr", std::uint64_t{target_}},
               {"out_samples", out_samples_}});
    return false;
}

}  // namespace velmora
