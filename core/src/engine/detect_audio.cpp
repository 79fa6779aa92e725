// Audio detection on one recording: the model checks, the windows its preprocessing makes, the
// decoder its postprocessing reads them with, and batches of 16 windows through the session.
#include "velmora/detect_audio.hpp"

#include <algorithm>
#include <cmath>

#include "audio/sound_decoding.hpp"
#include "audio/sound_windows.hpp"
#include "engine/model_run.hpp"
#include "engine/operation_support.hpp"
#include "engine/operations.hpp"
#include "velmora/log.hpp"

namespace velmora {
namespace {

constexpr std::size_t kBatchWindows = 16;
// Slack for comparing a requested window with the fixed one, as the latter is a rounded float
// quotient. With 144000 samples at 48000 Hz the window is 3 s: a request for 3.0005 passes
// silently, and 3.01 logs the warning.
constexpr float kDurationTolerance_s = 0.001f;
constexpr const char* kTarget = "velmora_engine::detect_audio";

void batch_event(const char* stage, std::uint64_t ns, std::size_t batch) {
    log::info(kTarget, stage,
              {{"stage", std::string(stage)}, {"duration_ns", ns}, {"batch_len", std::uint64_t{batch}}});
}

// The recording opened at the model's rate, to be cut into the windows its preprocessing takes, with
// the call's window and stride, as it is read.
Result<std::unique_ptr<SoundWindows>> prepare_windows(const ModelHandle& model, const AudioSource& source,
                                                      const AudioDetectOptions& options, float window_s, float stride_s,
                                                      float threshold) {
    const Preprocessing& pre = model.manifest().preprocessing;
    switch (pre.method) {
        // The image methods leave the switch and end in the error after it, which names the
        // method.
        case Preprocessing::Method::Letterbox:
        case Preprocessing::Method::Resize:
            break;
        case Preprocessing::Method::MelSpectrogram: {
            const AudioConfig& config = pre.audio;
            // The window geometry and the window size are settled before the recording is opened,
            // so bad settings are reported without touching the source.
            VELMORA_ASSIGN_OR_RETURN(SegmentGeometry g, resolve_segment_geometry(window_s, stride_s, threshold,
                                                                                 config.sample_rate, config.n_fft));
            // check_audio_options makes the same test, but only for a window given in the call.
            // Here it also covers the default from the manifest.
            if (auto problem = window_size_problem(pre, window_s)) return fail(EngineError::invalid_manifest(*problem));
            VELMORA_ASSIGN_OR_RETURN(std::unique_ptr<AudioStream> audio, open_audio_with_config(source, config));
            return mel_windows(config, std::move(audio), g);
        }
        case Preprocessing::Method::RawAudio: {
            const std::uint32_t rate = pre.sample_rate;
            // The stride in samples: 1.5 s at 48000 Hz gives 72000. A stride as short as 0.00001 s
            // comes to 0.48 samples and ends as 0, which is refused below because the windows
            // would never advance.
            const std::uint64_t stride = round_to_u64(stride_s * static_cast<float>(rate));
            if (stride == 0)
                return fail(EngineError::invalid_manifest(
                    "stride_samples = 0; segment_stride_s × sample_rate rounded down to zero"));
            // The window length comes from the model's sample count, never from the call. An
            // override that differs is only logged, and raw_windows below still receives
            // window_samples.
            const float fixed_s = static_cast<float>(pre.window_samples) / static_cast<float>(rate);
            if (options.segment_duration_s && std::fabs(*options.segment_duration_s - fixed_s) > kDurationTolerance_s)
                log::warn(kTarget,
                          "segment_duration_s override ignored: raw_audio models have an architecturally fixed window. "
                          "Stride override still applies.",
                          {{"model_id", model.model_id},
                           {"window_samples", std::uint64_t{pre.window_samples}},
                           {"window_seconds", static_cast<double>(fixed_s)},
                           {"requested_s", static_cast<double>(*options.segment_duration_s)}});
            VELMORA_ASSIGN_OR_RETURN(std::unique_ptr<AudioStream> audio, AudioStream::open(source, rate));
            return raw_windows(std::move(audio), pre.window_samples, stride);
        }
    }
    return fail(EngineError::not_audio_model(model.model_id, method_name(pre.method)));
}

// Every window through the session, 16 at a time as the recording is read, each batch's scores read by the decoder.
Status score_windows(const ModelLease& lease, SoundWindows& windows, const SoundDecoder& decoder, float threshold,
                     const AudioDetectOptions& options, std::vector<AudioSegment>& segments) {
    // These three buffers live outside the loop and are handed to next for each batch, so input,
    // shape and spans describe the same windows until the next call.
    std::vector<float> input;
    std::vector<std::int64_t> shape;
    std::vector<WindowSpan> spans;
    // The decoder names the output it wants, and the callback copies those scores so that they can
    // be checked and decoded after the run.
    const auto read = [&](const OutputSource& o) { return copy_sound_scores(o, decoder.output()); };
    for (;;) {
        // Asked once per batch. On an interruption the error goes up through detect_audio, and
        // segments already decoded are not returned.
        if (options.check_interrupt) VELMORA_TRY(options.check_interrupt());
        Stopwatch preprocess;
        // An empty batch marks the end of the recording and is the loop's only normal exit. The
        // time of that last call is not logged, because the event comes after the break.
        VELMORA_ASSIGN_OR_RETURN(const std::size_t batch, windows.next(kBatchWindows, input, shape, spans));
        if (batch == 0) break;
        batch_event("audio.preprocess", preprocess.elapsed_ns(), batch);

        Stopwatch run;
        VELMORA_ASSIGN_OR_RETURN(SoundScores scores, lease.run(SessionRole::Audio, input.data(), shape, read));
        // The scores must pass this check against the batch size before decode reads them. The
        // event for the run is passed as a callback, which leaves it to check when to log it.
        VELMORA_TRY(decoder.check(scores, batch, [&] { batch_event("audio.ort", run.elapsed_ns(), batch); }));

        Stopwatch postprocess;
        // Adds to the segments of earlier batches; spans belongs to the batch just scored, so it
        // has to be used before next fills it again.
        decoder.decode(scores, spans, threshold, lease.labels(), segments);
        batch_event("audio.postprocess", postprocess.elapsed_ns(), batch);
    }
    return ok();
}

}  // namespace

// Opens the recording as a series of windows, builds the decoder that suits the model's outputs,
// lets it learn from a probe if it has to, and then scores the windows batch by batch. The
// recording's own figures are added at the end.
Result<AudioResult> detect_audio(const ModelHandle& model, const AudioSource& source,
                                 const AudioDetectOptions& options) {
    Stopwatch stopwatch;
    const ModelManifest& m = model.manifest();
    const Preprocessing& pre = m.preprocessing;
    if (!pre.is_audio()) return fail(EngineError::not_audio_model(model.model_id, method_name(pre.method)));
    VELMORA_ASSIGN_OR_RETURN(const ModelLease lease, ModelLease::take(model));

    // Values given in the call win over the manifest's strategy. All the later steps get these
    // resolved values, while options itself is passed on only for the override warning and the
    // interrupt check.
    const float window_s = options.segment_duration_s.value_or(m.strategy.segment_duration_s);
    const float stride_s = options.stride_s.value_or(m.strategy.segment_stride_s);
    const float threshold = confidence_threshold_for(m, options.threshold);

    VELMORA_ASSIGN_OR_RETURN(std::unique_ptr<SoundWindows> windows,
                             prepare_windows(model, source, options, window_s, stride_s, threshold));
    VELMORA_ASSIGN_OR_RETURN(std::unique_ptr<SoundDecoder> decoder, sound_decoder(m, model.model_id, lease.outputs()));
    // Some decoders must see real output before they can be used. They get one run on silence,
    // shaped by the same windows object as the real input, and learn has to finish before
    // score_windows starts decoding.
    if (decoder->needs_probe()) {
        std::vector<float> silence;
        std::vector<std::int64_t> shape;
        VELMORA_TRY(windows->fill_silence(silence, shape));
        VELMORA_ASSIGN_OR_RETURN(SoundScores probe,
                                 lease.run(SessionRole::Audio, silence.data(), shape, [&](const OutputSource& o) {
                                     return copy_sound_scores(o, decoder->output());
                                 }));
        VELMORA_TRY(decoder->learn(probe, lease.labels()));
    }

    AudioResult result;
    std::vector<AudioSegment> segments;
    VELMORA_TRY(score_windows(lease, *windows, *decoder, threshold, options, segments));
    result.segments = std::move(segments);
    // Read after scoring, because the recording is read while its windows are scored. The first
    // two values come from the windows, and the recording_ fields describe the source itself.
    result.duration_s = windows->duration_s();
    result.sample_rate = windows->sample_rate();
    result.recording_sample_rate = windows->recording().sample_rate;
    result.recording_channels = windows->recording().channels;
    result.recording_duration_s = windows->recording().duration_s;
    result.processing_time_ms = stopwatch.elapsed_ms();
    return result;
}

// Lets a caller test the options without a recording or a lease. Only a window length given for a
// mel spectrogram model can fail: raw audio models ignore that override, and without one there is
// nothing to test.
Status check_audio_options(const ModelHandle& model, const AudioDetectOptions& options) {
    const Preprocessing& pre = model.manifest().preprocessing;
    if (pre.method != Preprocessing::Method::MelSpectrogram || !options.segment_duration_s) return ok();
    if (auto problem = window_size_problem(pre, *options.segment_duration_s))
        return fail(EngineError::invalid_manifest(*problem));
    return ok();
}

Result<AudioResult> detect_audio_file(const ModelHandle& model, const std::string& path,
                                      const AudioDetectOptions& options) {
    return detect_audio(model, AudioSource::from_path(path), options);
}

}  // namespace velmora
