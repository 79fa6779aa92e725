// Raw manifest records into a ModelManifest: every rule in a fixed order, first failure wins.
#include <cmath>
#include <limits>

#include "models/path_rules.hpp"
#include "models/raw_manifest.hpp"
#include "models/spellings.hpp"
#include "velmora/number_text.hpp"

namespace velmora {
namespace {

using number_text::display;

// Turns a parsed but unchecked manifest into a ModelManifest, or into the error of the first rule
// it breaks. load_manifest reads the raw record and hands it to validate_manifest, which runs the
// section validators in turn: preprocessing, then strategy, which needs the preprocessing result,
// then postprocessing. Rules that compare sections, such as tile size against input size, run once
// the sections involved have been parsed. Optional fields are dereferenced on the strength of
// earlier presence checks, so moving a check can break a later line as well as change which
// message a manifest with several mistakes gets.
EngineError invalid(const std::string& message) { return EngineError::invalid_manifest(message); }

// Formats a size pair for error messages in the order it is stored, so {640, 480} reads "[640,
// 480]".
std::string pair_text(const U32Pair& pair) {
    std::string text = "[";
    text += std::to_string(pair[0]);
    text += ", ";
    text += std::to_string(pair[1]);
    text += "]";
    return text;
}

// Builds the image settings for letterbox and resize. The three required fields are tested before
// anything else because the rest of the function dereferences them without asking again.
Result<ImageSettings> validate_image(const RawPreprocessing& p) {
    if (!p.input_size) return fail(invalid("image models require 'input_size' field"));
    if (!p.layout) return fail(invalid("image models require 'layout' field"));
    if (!p.normalization) return fail(invalid("image models require 'normalization' field"));
    // Both this and the next check refuse the layout. "nhwc" is singled out first so that its user
    // gets conversion instructions instead of the general unknown-layout message.
    if (*p.layout == "nhwc")
        return fail(invalid(
            "layout 'nhwc' is not supported: all ONNX models must use NCHW. Convert with `tf2onnx "
            "--inputs-as-nchw` or onnx-simplifier before onboarding. See ORT issues #27912 / #12288 for the NHWC "
            "Conv bug."));
    if (*p.layout != "nchw") return fail(invalid("Unknown layout: '" + *p.layout + "' (expected 'nchw')"));
    ImageSettings image;
    if (*p.normalization == "unit")
        image.normalization = Normalization::Unit;
    else if (*p.normalization == "imagenet")
        image.normalization = Normalization::Imagenet;
    else if (*p.normalization == "none")
        image.normalization = Normalization::None;
    else
        return fail(invalid("Unknown normalization: '" + *p.normalization + "'"));
    // One zero side is enough to refuse the pair: [640, 0] fails here, before the size limits are
    // consulted.
    if ((*p.input_size)[0] == 0 || (*p.input_size)[1] == 0)
        return fail(invalid("input_size dimensions must be > 0, got " + pair_text(*p.input_size)));
    if (auto problem = picture_size_problem("input_size", *p.input_size)) return fail(invalid(*problem));
    image.input_size = *p.input_size;
    // Unlike layout and normalization, the channel order may be left out and then means RGB. A
    // value that is present but misspelled is still an error, not a fallback to the default.
    if (!p.channel_order || *p.channel_order == "rgb")
        image.channel_order = ChannelOrder::Rgb;
    else if (*p.channel_order == "bgr")
        image.channel_order = ChannelOrder::Bgr;
    else
        return fail(invalid("Unknown channel_order: '" + *p.channel_order + "' (expected 'rgb' or 'bgr')"));
    image.pad_value = p.pad_value.value_or(0.0f);
    return image;
}

// Checks the mel settings in three stages: every field present, then numeric ranges, then the
// named variants. The numeric stage relies on its own order, since later tests assume the earlier
// ones have passed.
Result<AudioConfig> validate_mel(const RawPreprocessing& p) {
    // The table order is the order in which missing fields are reported: without both n_fft and
    // fmax, the message names n_fft. A new required field needs a row here before it is
    // dereferenced below.
    const std::pair<const char*, bool> presence[] = {
        {"sample_rate", p.sample_rate.has_value()},
        {"n_fft", p.n_fft.has_value()},
        {"hop_length", p.hop_length.has_value()},
        {"n_mels", p.n_mels.has_value()},
        {"fmin", p.fmin.has_value()},
        {"fmax", p.fmax.has_value()},
        {"top_db", p.top_db.has_value()},
        {"window", p.window.has_value()},
        {"mel_scale", p.mel_scale.has_value()},
        {"filter_norm", p.filter_norm.has_value()},
    };
    for (const auto& [key, present] : presence)
        if (!present) return fail(invalid(std::string("mel_spectrogram requires '") + key + "' field"));
    // The dereferences are valid only because the loop above returned on a missing field.
    // Initialization is positional, so the values must stay in the order AudioConfig expects.
    AudioConfig c{*p.sample_rate, *p.n_fft,  *p.hop_length, *p.n_mels,    *p.fmin,
                  *p.fmax,        *p.top_db, *p.window,     *p.mel_scale, *p.filter_norm};
    if (c.sample_rate == 0) return fail(invalid("sample_rate must be > 0"));
    // This has to precede the power-of-2 test, which would let 0 and 1 through because both give
    // zero there.
    if (c.n_fft < 2) return fail(invalid("n_fft must be >= 2"));
    // A power of 2 has a single bit set, so clearing its lowest set bit leaves zero: 2048 & 2047
    // is 0 and passes, while 1000 & 999 is 992 and is refused.
    if ((c.n_fft & (c.n_fft - 1)) != 0)
        return fail(invalid("n_fft must be a power of 2 (got " + std::to_string(c.n_fft) +
                            "); the FFT requires power-of-2 input"));
    if (c.hop_length == 0) return fail(invalid("hop_length must be > 0"));
    if (c.n_mels == 0) return fail(invalid("n_mels must be > 0"));
    if (auto problem = mel_size_problem(c)) return fail(invalid(*problem));
    // Equal bounds are refused too, since they would leave an empty frequency band.
    if (c.fmin >= c.fmax)
        return fail(invalid("fmax (" + display(c.fmax) + ") must be > fmin (" + display(c.fmin) + ")"));
    // The highest frequency a sampled signal can represent is half its rate: 16000 Hz gives 8000.
    // An fmax of exactly 8000 is accepted, because only a greater value fails.
    const float nyquist = static_cast<float>(c.sample_rate) * 0.5f;
    if (c.fmax > nyquist)
        return fail(invalid("fmax (" + display(c.fmax) + ") exceeds Nyquist frequency (" + display(nyquist) +
                            ") for sample_rate " + std::to_string(c.sample_rate)));
    // The window, mel scale and filter norm each have one accepted spelling. Naming them in the
    // manifest is still required, so a model prepared with another variant is refused rather than
    // run on different features.
    if (c.window != "hann_symmetric")
        return fail(invalid("unsupported window '" + c.window + "'; only 'hann_symmetric' is implemented"));
    if (c.mel_scale != "slaney")
        return fail(invalid("unsupported mel_scale '" + c.mel_scale +
                            "'; only 'slaney' is implemented (phase 3.8 step 2 wave 0a switched from 'htk' to "
                            "'slaney' to match ZO_VadorOvade_V1 training; update the manifest)"));
    if (c.filter_norm != "slaney")
        return fail(invalid("unsupported filter_norm '" + c.filter_norm +
                            "'; only 'slaney' is implemented (phase 3.8 step 2 wave 0a switched from 'area' to "
                            "'slaney' to match ZO_VadorOvade_V1 training; update the manifest)"));
    return c;
}

// Picks the rules by method. Image settings go out through the image parameter, which the audio
// branches leave untouched, while audio settings go into the returned value.
Result<Preprocessing> validate_preprocessing(const RawPreprocessing& p, std::optional<ImageSettings>& image) {
    Preprocessing pre;
    // The parse result is empty for a spelling the table does not hold, which is the only way to
    // reach the error below.
    const std::optional<Preprocessing::Method> method = spellings::parse(spellings::kPreprocessing, p.method);
    if (!method) return fail(invalid("Unknown preprocessing method: '" + p.method + "'"));
    pre.method = *method;
    switch (*method) {
        case Preprocessing::Method::Letterbox:
        case Preprocessing::Method::Resize: {
            VELMORA_ASSIGN_OR_RETURN(image, validate_image(p));
            break;
        }
        case Preprocessing::Method::MelSpectrogram: {
            VELMORA_ASSIGN_OR_RETURN(pre.audio, validate_mel(p));
            break;
        }
        // Raw audio has no spectrogram settings, so its rate and window length are stored directly
        // in pre rather than in pre.audio. validate_strategy reads them from there to check the
        // segment duration.
        case Preprocessing::Method::RawAudio:
            if (!p.sample_rate) return fail(invalid("raw_audio requires 'sample_rate' field"));
            if (!p.window_samples) return fail(invalid("raw_audio requires 'window_samples' field"));
            if (*p.sample_rate == 0) return fail(invalid("sample_rate must be > 0"));
            if (*p.window_samples == 0) return fail(invalid("window_samples must be > 0"));
            if (auto problem = sample_rate_problem(*p.sample_rate)) return fail(invalid(*problem));
            pre.sample_rate = *p.sample_rate;
            pre.window_samples = *p.window_samples;
            break;
    }
    return pre;
}

// Needs the finished preprocessing, because audio is accepted with sliding windows only and raw
// audio must also agree with the window length.
Result<InferenceStrategy> validate_strategy(const RawInference& in, const Preprocessing& pre) {
    InferenceStrategy s;
    const std::optional<InferenceStrategy::Kind> kind = spellings::parse(spellings::kStrategy, in.strategy);
    if (!kind) return fail(invalid("Unknown inference strategy: '" + in.strategy + "'"));
    if (*kind == InferenceStrategy::Kind::Tiled) {
        // Missing tile fields are reported ahead of the audio mismatch and have an error kind of
        // their own. The tile values are only copied here; validate_manifest checks their ranges
        // after postprocessing and labels are parsed.
        if (!in.tile_size || !in.tile_overlap) return fail(EngineError::tiled_fields_missing());
        if (pre.is_audio()) return fail(invalid("audio preprocessing requires inference strategy 'sliding_window'"));
        s.kind = InferenceStrategy::Kind::Tiled;
        s.tile_size = *in.tile_size;
        s.tile_overlap = *in.tile_overlap;
    } else if (*kind == InferenceStrategy::Kind::SlidingWindow) {
        if (!in.segment_duration_s) return fail(invalid("sliding_window requires 'segment_duration_s' field"));
        if (!in.segment_stride_s) return fail(invalid("sliding_window requires 'segment_stride_s' field"));
        const float duration = *in.segment_duration_s, stride = *in.segment_stride_s;
        // The explicit finiteness test is what stops infinity, which is greater than 0. Writing
        // the comparison as a negated "greater than" also refuses NaN, for which every ordering
        // comparison is false.
        if (!std::isfinite(duration) || !(duration > 0))
            return fail(invalid("segment_duration_s must be finite and > 0"));
        if (!std::isfinite(stride) || !(stride > 0)) return fail(invalid("segment_stride_s must be finite and > 0"));
        // Raw audio states its window twice, in samples and in seconds, and the two must agree.
        // With a rate of 16000 and a duration of 0.5 the expected count is 8000, so 7999 to 8001
        // samples pass and 8002 fails.
        if (pre.method == Preprocessing::Method::RawAudio) {
            const std::int64_t expected = round_to_i64(static_cast<float>(pre.sample_rate) * duration);
            const std::int64_t actual = pre.window_samples;
            // Both operands are signed 64-bit values, so a window shorter than expected gives a
            // negative difference instead of wrapping. Testing both directions takes the place of
            // an absolute value.
            if (actual - expected > 1 || expected - actual > 1)
                return fail(invalid("window_samples (" + std::to_string(pre.window_samples) +
                                    ") does not match segment_duration_s × sample_rate (" + display(duration) + " × " +
                                    std::to_string(pre.sample_rate) + " = " + std::to_string(expected) +
                                    "); allowed tolerance is ±1 sample"));
        }
        if (auto problem = window_size_problem(pre, duration)) return fail(invalid(*problem));
        s.kind = InferenceStrategy::Kind::SlidingWindow;
        s.segment_duration_s = duration;
        s.segment_stride_s = stride;
    } else {
        // The remaining strategy runs the model once on the whole input, which audio may not use.
        if (pre.is_audio()) return fail(invalid("audio preprocessing requires inference strategy 'sliding_window'"));
        s.kind = InferenceStrategy::Kind::Single;
    }
    return s;
}

// Copies the fields the chosen method uses and requires those that have no default. Fields
// belonging to other methods are ignored, even when the manifest sets them.
Result<Postprocessing> validate_postprocessing(const RawPostprocessing& p) {
    Postprocessing post;
    const std::optional<Postprocessing::Method> method = spellings::parse(spellings::kPostprocessing, p.method);
    if (!method) return fail(invalid("Unknown postprocessing method: '" + p.method + "'"));
    post.method = *method;
    switch (*method) {
        case Postprocessing::Method::MegadetV5a:
        case Postprocessing::Method::Yolov8:
            // An omitted threshold becomes 0.45. The range test needs the finiteness check in
            // front, because NaN is neither below 0 nor above 1 and would otherwise pass.
            post.iou_threshold = p.iou_threshold.value_or(0.45f);
            if (!std::isfinite(post.iou_threshold) || post.iou_threshold < 0.0f || post.iou_threshold > 1.0f)
                return fail(invalid(std::string(method_name(*method)) +
                                    " iou_threshold must be finite and in [0.0, 1.0], got " +
                                    display(post.iou_threshold)));
            break;
        case Postprocessing::Method::HeatmapPeaks:
            if (!p.peak_threshold) return fail(invalid("heatmap_peaks requires 'peak_threshold' field"));
            if (!p.adaptive) return fail(invalid("heatmap_peaks requires 'adaptive' field"));
            if (!p.point_to_box_half_size)
                return fail(invalid("heatmap_peaks requires 'point_to_box_half_size' field"));
            post.peak_threshold = *p.peak_threshold;
            post.adaptive = *p.adaptive;
            post.point_to_box_half_size = *p.point_to_box_half_size;
            break;
        case Postprocessing::Method::Sigmoid:
            // Only presence is tested here. validate_manifest tests the range of the same raw
            // value right after this function returns.
            if (!p.confidence_threshold) return fail(invalid("sigmoid requires 'confidence_threshold' field"));
            post.confidence_threshold = *p.confidence_threshold;
            break;
        // These two methods have no required fields. A confidence_threshold given for them is
        // still kept and range-checked by validate_manifest.
        case Postprocessing::Method::YoloE2e:
        case Postprocessing::Method::Softmax:
            break;
    }
    return post;
}

}  // namespace

// Builds the manifest in a local value that is returned only at the end, so a caller gets either a
// manifest that passed every rule or an error, not a half-filled one.
Result<ModelManifest> validate_manifest(const RawModelToml& raw) {
    const RawModel& m = raw.model;
    if (m.format != "onnx") return fail(EngineError::unsupported_format(m.format));
    if (m.id.empty()) return fail(invalid("model id must not be empty"));
    if (m.file.empty()) return fail(invalid("model file must not be empty"));

    ModelManifest out;
    // out.image is filled through the reference for image methods and stays empty for audio. This
    // call must come before the strategy, which reads its result.
    VELMORA_ASSIGN_OR_RETURN(out.preprocessing, validate_preprocessing(raw.preprocessing, out.image));
    VELMORA_ASSIGN_OR_RETURN(out.strategy, validate_strategy(raw.inference, out.preprocessing));

    const auto& precision = raw.inference.precision;
    // An absent precision means fp32, while an unknown spelling yields an empty result. The error
    // below may therefore dereference the raw text, since the result is empty only when that text
    // was given.
    const std::optional<Precision> parsed_precision =
        precision ? spellings::parse(spellings::kPrecision, *precision) : Precision::Fp32;
    if (!parsed_precision) return fail(invalid("Unknown precision: '" + *precision + "' (expected 'fp32' or 'fp16')"));
    if (*parsed_precision == Precision::Fp16 && !m.file_fp16)
        return fail(invalid("precision = 'fp16' requires [model] file_fp16 to be set"));
    out.precision = *parsed_precision;
    // The fp16 path is checked whenever it is given, even if the precision is fp32, because it is
    // copied into the result either way.
    if (m.file_fp16) VELMORA_TRY(check_relative_path(*m.file_fp16, "fp16 model file"));

    VELMORA_ASSIGN_OR_RETURN(out.postprocessing, validate_postprocessing(raw.postprocessing));
    out.confidence_threshold = raw.postprocessing.confidence_threshold;
    // The negated range test also refuses NaN, for which both comparisons are false. An absent
    // threshold is allowed and stays absent.
    if (const std::optional<float> t = out.confidence_threshold; t && !(*t >= 0.0f && *t <= 1.0f))
        return fail(invalid("confidence_threshold must be finite and in [0.0, 1.0], got " + display(*t)));

    const std::string& pre_method = raw.preprocessing.method;
    const std::string& post_method = raw.postprocessing.method;
    // Each preprocessing method lists the postprocessing methods it works with, so a new method
    // has to be entered in that table before a manifest can use it.
    if (!method_info(out.preprocessing.method).pairs_with.contains(out.postprocessing.method))
        return fail(invalid("unsupported audio preprocess/postprocess combination: preprocessing method '" +
                            pre_method + "' with postprocessing method '" + post_method + "'"));

    // Without a labels section out.labels stays empty, and the label path check further down is
    // skipped.
    if (raw.labels) {
        const std::string& format = raw.labels->format;
        const std::optional<LabelFormat> parsed_format = spellings::parse(spellings::kLabelFormat, format);
        if (!parsed_format) return fail(invalid("Unknown label format: '" + format + "'"));
        out.labels = LabelsRef{raw.labels->file, *parsed_format};
    }

    if (out.strategy.kind == InferenceStrategy::Kind::Tiled) {
        const U32Pair& tile = out.strategy.tile_size;
        // Zero sides are refused first; otherwise the smaller side would be 0 and the message
        // would blame the overlap instead.
        if (tile[0] == 0 || tile[1] == 0)
            return fail(invalid("tile_size dimensions must be > 0, got " + pair_text(tile)));
        const std::uint32_t smaller = std::min(tile[0], tile[1]);
        // The overlap must stay below the shorter side so that neighbouring tiles advance along
        // both axes. For a tile of [640, 512] an overlap of 511 passes and 512 fails.
        if (out.strategy.tile_overlap >= smaller)
            return fail(invalid("tile_overlap (" + std::to_string(out.strategy.tile_overlap) +
                                ") must be < min(tile_size) (" + std::to_string(smaller) + ")"));
        if (auto problem = picture_size_problem("tile_size", tile)) return fail(invalid(*problem));
        if (out.postprocessing.method == Postprocessing::Method::HeatmapPeaks) {
            const auto& input = raw.preprocessing.input_size;
            // The comparison is exact and in order, so [640, 512] does not match [512, 640].
            if (!input || *input != tile)
                return fail(
                    invalid("tiled + heatmap_peaks requires tile_size == input_size, got tile_size=" + pair_text(tile) +
                            " input_size=" + (input ? "Some(" + pair_text(*input) + ")" : std::string("None"))));
        }
    }

    // Some postprocessing methods are marked as needing letterboxed input, so plain resize is
    // refused for them even where the pairing table accepts it.
    if (method_info(out.postprocessing.method).needs_letterbox &&
        out.preprocessing.method != Preprocessing::Method::Letterbox)
        return fail(invalid("postprocessing method '" + post_method + "' requires preprocessing method 'letterbox'"));

    // These paths are checked after the cross-section rules, so a manifest that breaks both kinds
    // of rule reports the other problem first.
    VELMORA_TRY(check_relative_path(m.file, "model file"));
    if (out.labels) VELMORA_TRY(check_relative_path(out.labels->file, "label file"));

    // An absent subtype means the same as "standard".
    if (!m.subtype || *m.subtype == "standard")
        out.subtype = ModelSubtype::Standard;
    else if (*m.subtype == "overhead")
        out.subtype = ModelSubtype::Overhead;
    else
        return fail(invalid("Unknown model subtype: '" + *m.subtype + "' (expected 'standard' or 'overhead')"));

    // The remaining fields are carried over as they are. A field added to ModelManifest needs a
    // line here, or it silently keeps its default.
    out.id = m.id;
    out.file = m.file;
    out.file_fp16 = m.file_fp16;
    out.is_default = m.is_default;
    out.onnx_sha256 = m.onnx_sha256;
    out.onnx_size_bytes = m.onnx_size_bytes;
    out.version = m.version;
    out.description = m.description;
    out.provenance = raw.provenance;
    out.drift_reference = raw.drift_reference;
    return out;
}

// A manifest that cannot be read returns that error before any validation rule runs.
Result<ModelManifest> load_manifest(const std::filesystem::path& path) {
    VELMORA_ASSIGN_OR_RETURN(RawModelToml raw, read_raw_manifest(path));
    return validate_manifest(raw);
}

}  // namespace velmora
