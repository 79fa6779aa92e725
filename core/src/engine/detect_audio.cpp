// Audio detection on one recording: the model checks, the window geometry of both model kinds,
// the raw-model probe, batches of 16 windows through the session, and the per-window scores.
#include "velmora/detect_audio.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "audio/log_mel.hpp"
#include "engine/model_run.hpp"
#include "engine/operation_support.hpp"
#include "engine/operations.hpp"
#include "velmora/log.hpp"

namespace velmora {
namespace {

constexpr std::size_t kBatchWindows = 16;
constexpr std::size_t kTopClasses = 5;
constexpr float kDurationTolerance_s = 0.001f;
constexpr const char* kTarget = "velmora_engine::detect_audio";
// The frames of a whole recording are shared between its windows only up to this many values
// (1 GiB); a longer recording has its windows computed alone, in memory bounded by the window.
constexpr std::uint64_t kMaxSharedFrameValues = 1ull << 28;

void batch_event(const char* stage, std::uint64_t ns, std::size_t batch) {
    log::info(kTarget, stage,
              {{"stage", std::string(stage)}, {"duration_ns", ns}, {"batch_len", std::uint64_t{batch}}});
}

// The window at `start` as `length` samples: the recording's own, or its tail followed by zeros.
const float* window_at(const std::vector<float>& samples, std::uint64_t start, std::uint64_t length,
                       std::vector<float>& padded) {
    if (start + length <= samples.size()) return samples.data() + start;
    padded.assign(static_cast<std::size_t>(length), 0.0f);
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(start), samples.end(), padded.begin());
    return padded.data();
}

struct Windows {
    std::vector<std::uint64_t> starts;
    std::uint64_t length = 0;
    std::uint32_t sample_rate = 0;
    std::uint64_t total = 0;  // samples in the recording

    float start_s(std::uint64_t s) const { return static_cast<float>(s) / static_cast<float>(sample_rate); }
    float end_s(std::uint64_t s) const {
        return static_cast<float>(std::min(s + length, total)) / static_cast<float>(sample_rate);
    }
};

// The logits of one batch, copied out while the session lock is held.
struct BatchOutput {
    std::vector<float> values;
    std::vector<std::int64_t> shape;
    std::size_t outputs = 0;
};

Result<BatchOutput> copy_output(const OutputSource& outputs, std::size_t index) {
    BatchOutput out;
    out.outputs = outputs.size();
    if (index >= outputs.size()) return out;
    VELMORA_ASSIGN_OR_RETURN(TensorView view, outputs.tensor(index));
    out.shape = view.shape;
    out.values.assign(view.data, view.data + view.element_count());
    return out;
}

Status run_mel(const ModelLease& lease, const AudioConfig& config, const LoadedAudio& audio, const Windows& w,
               float threshold, const AudioDetectOptions& options, std::vector<AudioSegment>& segments) {
    VELMORA_ASSIGN_OR_RETURN(MelFilterbank bank, build_mel_filterbank(config));
    const std::optional<std::string> label =
        lease.labels().empty() ? std::nullopt : std::optional<std::string>(lease.labels().front());
    // Windows a whole number of hops apart share their frames: the recording's frames are computed
    // once and each window inside the recording is cut out of them, with the same values a
    // spectrogram of the window alone has. Windows that run past the end are computed alone.
    std::optional<MelFrames> shared;
    const std::uint64_t hop = config.hop_length;
    const std::uint64_t window_frames = w.length >= config.n_fft ? (w.length - config.n_fft) / hop + 1 : 0;
    const std::uint64_t samples = audio.samples.size();
    const std::uint64_t recording_frames = samples >= config.n_fft ? (samples - config.n_fft) / hop + 1 : 0;
    if (w.starts.size() > 1 && w.starts[1] % hop == 0 && samples >= w.length &&
        recording_frames * config.n_mels <= kMaxSharedFrameValues) {
        VELMORA_ASSIGN_OR_RETURN(shared, mel_frames(audio.samples.data(), audio.samples.size(), config, bank));
    }
    std::vector<float> padded, input;
    for (std::size_t first = 0; first < w.starts.size(); first += kBatchWindows) {
        if (options.check_interrupt) VELMORA_TRY(options.check_interrupt());
        const std::size_t batch = std::min(kBatchWindows, w.starts.size() - first);
        Stopwatch preprocess;
        input.clear();
        std::uint64_t frames = 0;
        for (std::size_t i = 0; i < batch; ++i) {
            const std::uint64_t start = w.starts[first + i];
            MelTensor mel;
            if (shared && start + w.length <= audio.samples.size()) {
                mel = window_from_frames(*shared, start / hop, window_frames, config.top_db);
            } else {
                const float* window = window_at(audio.samples, start, w.length, padded);
                VELMORA_ASSIGN_OR_RETURN(mel,
                                         mel_spectrogram(window, static_cast<std::size_t>(w.length), config, bank));
            }
            if (i > 0 && mel.n_frames != frames)
                return fail(EngineError::onnx_runtime("batch concatenation failed: windows of " +
                                                      std::to_string(frames) + " and " + std::to_string(mel.n_frames) +
                                                      " frames"));
            frames = mel.n_frames;
            input.insert(input.end(), mel.values.begin(), mel.values.end());
        }
        batch_event("audio.preprocess", preprocess.elapsed_ns(), batch);

        Stopwatch run;
        const std::vector<std::int64_t> shape{static_cast<std::int64_t>(batch), 1,
                                              static_cast<std::int64_t>(config.n_mels),
                                              static_cast<std::int64_t>(frames)};
        VELMORA_ASSIGN_OR_RETURN(BatchOutput out, lease.run(SessionRole::Audio, input.data(), shape,
                                                            [](const OutputSource& o) { return copy_output(o, 0); }));
        if (out.outputs == 0) return fail(EngineError::onnx_runtime("audio session returned no outputs"));
        batch_event("audio.ort", run.elapsed_ns(), batch);
        if (out.values.size() != batch)
            return fail(EngineError::onnx_runtime("Audio model returned " + std::to_string(out.values.size()) +
                                                  " logits for batch of " + std::to_string(batch) +
                                                  " segments; expected exactly " + std::to_string(batch)));
        if (!std::all_of(out.values.begin(), out.values.end(), [](float v) { return std::isfinite(v); }))
            return fail(EngineError::onnx_runtime("Audio model returned non-finite logits"));

        Stopwatch postprocess;
        for (std::size_t i = 0; i < batch; ++i) {
            const float p = 1.0f / (std::exp(-out.values[i]) + 1.0f);
            if (p < threshold) continue;
            const std::uint64_t s = w.starts[first + i];
            segments.push_back({w.start_s(s), w.end_s(s), p, {AudioClass{0, label, p}}});
        }
        batch_event("audio.postprocess", postprocess.elapsed_ns(), batch);
    }
    return ok();
}

// Runs the model once on silence: which output holds the logits, and how many classes there are.
struct Probe {
    std::size_t output = 0;
    std::size_t classes = 0;
};

Result<Probe> probe_raw_model(const ModelLease& lease, std::uint32_t window_samples) {
    Probe probe;
    const std::vector<OutputInfo>& declared = lease.outputs();
    for (std::size_t i = 0; i < declared.size(); ++i)
        if (declared[i].name == "label") {
            probe.output = i;
            break;
        }
    std::vector<float> silence(window_samples, 0.0f);
    VELMORA_ASSIGN_OR_RETURN(
        BatchOutput out, lease.run(SessionRole::Audio, silence.data(), {1, static_cast<std::int64_t>(window_samples)},
                                   [&](const OutputSource& o) { return copy_output(o, probe.output); }));
    if (probe.output >= out.outputs)
        return fail(EngineError::onnx_runtime("classifier session probe returned " + std::to_string(out.outputs) +
                                              " outputs; expected at least " + std::to_string(probe.output + 1)));
    if (out.shape.size() != 2 || out.shape[0] != 1)
        return fail(EngineError::onnx_runtime("classifier logits output has shape " + shape_text(out.shape) +
                                              "; expected [batch, num_classes]"));
    probe.classes = static_cast<std::size_t>(out.shape[1]);
    const std::size_t labels = lease.labels().size();
    if (labels != 0 && labels != probe.classes)
        return fail(EngineError::invalid_manifest(
            "labels count (" + std::to_string(labels) + ") does not match classifier output dim (" +
            std::to_string(probe.classes) + ") — manifest's labels file is out of sync with the ONNX model"));
    return probe;
}

std::vector<AudioClass> top_classes(const float* logits, std::size_t count, const LabelList& labels) {
    std::vector<float> p(logits, logits + count);
    const float top = count > 0 ? *std::max_element(p.begin(), p.end()) : 0.0f;
    float sum = 0.0f;
    for (float& v : p) {
        v = std::exp(v - top);
        sum += v;
    }
    if (sum > 0.0f)
        for (float& v : p) v /= sum;
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return p[a] > p[b]; });
    std::vector<AudioClass> classes;
    for (std::size_t i = 0; i < std::min(kTopClasses, count); ++i) {
        const std::uint32_t k = order[i];
        classes.push_back({k, k < labels.size() ? std::optional<std::string>(labels[k]) : std::nullopt, p[k]});
    }
    return classes;
}

Status run_raw(const ModelLease& lease, const LoadedAudio& audio, const Windows& w, const Probe& probe,
               const AudioDetectOptions& options, std::vector<AudioSegment>& segments) {
    const std::size_t C = probe.classes;
    std::vector<float> padded, input;
    for (std::size_t first = 0; first < w.starts.size(); first += kBatchWindows) {
        if (options.check_interrupt) VELMORA_TRY(options.check_interrupt());
        const std::size_t batch = std::min(kBatchWindows, w.starts.size() - first);
        Stopwatch preprocess;
        input.resize(batch * static_cast<std::size_t>(w.length));
        for (std::size_t i = 0; i < batch; ++i) {
            const float* window = window_at(audio.samples, w.starts[first + i], w.length, padded);
            std::copy(window, window + w.length, input.begin() + static_cast<std::ptrdiff_t>(i * w.length));
        }
        batch_event("audio.preprocess", preprocess.elapsed_ns(), batch);

        Stopwatch run;
        const std::vector<std::int64_t> shape{static_cast<std::int64_t>(batch), static_cast<std::int64_t>(w.length)};
        VELMORA_ASSIGN_OR_RETURN(BatchOutput out,
                                 lease.run(SessionRole::Audio, input.data(), shape,
                                           [&](const OutputSource& o) { return copy_output(o, probe.output); }));
        if (probe.output >= out.outputs)
            return fail(EngineError::onnx_runtime("audio classifier returned " + std::to_string(out.outputs) +
                                                  " outputs; expected at least " + std::to_string(probe.output + 1)));
        if (out.values.size() != batch * C)
            return fail(EngineError::onnx_runtime("audio classifier returned " + std::to_string(out.values.size()) +
                                                  " elements (shape " + shape_text(out.shape) + ") for batch of " +
                                                  std::to_string(batch) + " segments × " + std::to_string(C) +
                                                  " classes; expected exactly " + std::to_string(batch * C)));
        if (!std::all_of(out.values.begin(), out.values.end(), [](float v) { return std::isfinite(v); }))
            return fail(EngineError::onnx_runtime("audio classifier returned non-finite logits"));
        batch_event("audio.ort", run.elapsed_ns(), batch);

        Stopwatch postprocess;
        for (std::size_t i = 0; i < batch; ++i) {
            const std::uint64_t s = w.starts[first + i];
            std::vector<AudioClass> classes = top_classes(out.values.data() + i * C, C, lease.labels());
            const float confidence = classes.empty() ? 0.0f : classes.front().probability;
            segments.push_back({w.start_s(s), w.end_s(s), confidence, std::move(classes)});
        }
        batch_event("audio.postprocess", postprocess.elapsed_ns(), batch);
    }
    return ok();
}

}  // namespace

Result<AudioResult> detect_audio(const ModelHandle& model, const AudioSource& source,
                                 const AudioDetectOptions& options) {
    Stopwatch stopwatch;
    const ModelManifest& m = model.manifest();
    const Preprocessing& pre = m.preprocessing;
    if (!pre.is_audio()) return fail(EngineError::not_audio_model(model.model_id, method_name(pre.method)));
    VELMORA_ASSIGN_OR_RETURN(const ModelLease lease, ModelLease::take(model));

    const float window_s = options.segment_duration_s.value_or(m.strategy.segment_duration_s);
    const float stride_s = options.stride_s.value_or(m.strategy.segment_stride_s);
    const float threshold = confidence_threshold_for(m, options.threshold);

    AudioResult result;
    std::vector<AudioSegment> segments;
    switch (pre.method) {
        case Preprocessing::Method::Letterbox:
        case Preprocessing::Method::Resize:
            return fail(EngineError::not_audio_model(model.model_id, method_name(pre.method)));
        case Preprocessing::Method::MelSpectrogram: {
            const AudioConfig& config = pre.audio;
            VELMORA_ASSIGN_OR_RETURN(SegmentGeometry g, resolve_segment_geometry(window_s, stride_s, threshold,
                                                                                 config.sample_rate, config.n_fft));
            if (auto problem = window_size_problem(pre, window_s)) return fail(EngineError::invalid_manifest(*problem));
            VELMORA_ASSIGN_OR_RETURN(LoadedAudio audio, load_audio_with_config(source, config));
            const Windows w{segment_starts(audio.samples.size(), g.segment_samples, g.stride_samples),
                            g.segment_samples, config.sample_rate, audio.samples.size()};
            VELMORA_TRY(run_mel(lease, config, audio, w, threshold, options, segments));
            result.duration_s = audio.duration_s;
            result.sample_rate = config.sample_rate;
            break;
        }
        case Preprocessing::Method::RawAudio: {
            const std::uint32_t rate = pre.sample_rate;
            const std::uint64_t stride = round_to_u64(stride_s * static_cast<float>(rate));
            if (stride == 0)
                return fail(EngineError::invalid_manifest(
                    "stride_samples = 0; segment_stride_s × sample_rate rounded down to zero"));
            const float fixed_s = static_cast<float>(pre.window_samples) / static_cast<float>(rate);
            if (options.segment_duration_s && std::fabs(*options.segment_duration_s - fixed_s) > kDurationTolerance_s)
                log::warn(kTarget,
                          "segment_duration_s override ignored: raw_audio models have an architecturally fixed window. "
                          "Stride override still applies.",
                          {{"model_id", model.model_id},
                           {"window_samples", std::uint64_t{pre.window_samples}},
                           {"window_seconds", static_cast<double>(fixed_s)},
                           {"requested_s", static_cast<double>(*options.segment_duration_s)}});
            VELMORA_ASSIGN_OR_RETURN(LoadedAudio audio, load_audio(source, rate));
            VELMORA_ASSIGN_OR_RETURN(Probe probe, probe_raw_model(lease, pre.window_samples));
            const Windows w{segment_starts(audio.samples.size(), pre.window_samples, stride), pre.window_samples, rate,
                            audio.samples.size()};
            VELMORA_TRY(run_raw(lease, audio, w, probe, options, segments));
            result.duration_s = audio.duration_s;
            result.sample_rate = rate;
            break;
        }
    }
    result.segments = std::move(segments);
    result.processing_time_ms = stopwatch.elapsed_ms();
    return result;
}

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
