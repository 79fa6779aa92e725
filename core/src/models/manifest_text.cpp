// Model type of a manifest and the debugging forms of its enumerations.
#include "base/quoted_text.hpp"
#include "models/spellings.hpp"
#include "velmora/manifest.hpp"
#include "velmora/number_text.hpp"

namespace velmora {

// The type follows from what the postprocessing method puts out and whether the input is audio;
// the subtype counts only for pictures that do not yield classes.
ModelType model_type_of(const ModelManifest& manifest) {
    const bool audio = manifest.preprocessing.is_audio();
    switch (method_info(manifest.postprocessing.method).output) {
        case MethodOutput::Classes:
            return audio ? ModelType::AudioClassifier : ModelType::Classifier;
        case MethodOutput::SoundEvents:
            // Sound events from a model without audio preprocessing leave the switch and are typed
            // by the picture rules at the end.
            if (audio) return ModelType::AudioDetector;
            break;
        case MethodOutput::Boxes:
        case MethodOutput::Points:
            break;
    }
    // Audio input with boxes or points is a plain Detector, whatever the subtype says.
    if (audio) return ModelType::Detector;
    // The subtype decides here, not the method: a model that puts out points is an
    // OverheadDetector only if its manifest says overhead.
    return manifest.subtype == ModelSubtype::Overhead ? ModelType::OverheadDetector : ModelType::Detector;
}

// A requested value wins and is returned as given, with no range check. Otherwise the method's
// table entry says where to look, with its default as the last resort.
float confidence_threshold_for(const ModelManifest& manifest, std::optional<float> requested) {
    if (requested) return *requested;
    const PostprocessingInfo& info = method_info(manifest.postprocessing.method);
    switch (info.threshold_from) {
        case ThresholdFrom::Manifest:
            return manifest.confidence_threshold.value_or(info.default_threshold);
        case ThresholdFrom::PeakThreshold:
            // Methods of this kind take their threshold from the postprocessing section, so the
            // manifest's own confidence_threshold has no effect on them.
            return manifest.postprocessing.peak_threshold;
        case ThresholdFrom::Nowhere:
            break;
    }
    return info.default_threshold;
}

// These names come from the spellings tables, not from the debug forms below, so a change to one
// does not carry over to the other.
const char* method_name(Preprocessing::Method method) { return spellings::spell(spellings::kPreprocessing, method); }
const char* method_name(Postprocessing::Method method) { return spellings::spell(spellings::kPostprocessing, method); }

namespace {

using number_text::debug;

}  // namespace

// Writes the variant name and, for the methods that have settings, the fields in braces. Strings
// go through quoted_text, so their ends stay visible in the output.
std::string debug_text(const Preprocessing& value) {
    switch (value.method) {
        case Preprocessing::Method::Letterbox:
            return "Letterbox";
        case Preprocessing::Method::Resize:
            return "Resize";
        case Preprocessing::Method::MelSpectrogram: {
            // The sample rate printed here is the one inside `audio`, while RawAudio below prints
            // the one held directly in the preprocessing value.
            const AudioConfig& c = value.audio;
            return "MelSpectrogram { sample_rate: " + std::to_string(c.sample_rate) +
                   ", n_fft: " + std::to_string(c.n_fft) + ", hop_length: " + std::to_string(c.hop_length) +
                   ", n_mels: " + std::to_string(c.n_mels) + ", fmin: " + debug(c.fmin) + ", fmax: " + debug(c.fmax) +
                   ", top_db: " + debug(c.top_db) + ", window: " + quoted_text(c.window) +
                   ", mel_scale: " + quoted_text(c.mel_scale) + ", filter_norm: " + quoted_text(c.filter_norm) + " }";
        }
        case Preprocessing::Method::RawAudio:
            return "RawAudio { sample_rate: " + std::to_string(value.sample_rate) +
                   ", window_samples: " + std::to_string(value.window_samples) + " }";
    }
    // Reached only by a method value that no case lists, so that the function still returns a
    // text.
    return "Letterbox";
}

// Prints only the settings that belong to the method in use, so an iou_threshold stored beside
// Softmax, for example, does not appear.
std::string debug_text(const Postprocessing& value) {
    switch (value.method) {
        case Postprocessing::Method::YoloE2e:
            return "YoloE2e";
        case Postprocessing::Method::MegadetV5a:
            return "MegadetV5a { iou_threshold: " + debug(value.iou_threshold) + " }";
        case Postprocessing::Method::Yolov8:
            return "Yolov8 { iou_threshold: " + debug(value.iou_threshold) + " }";
        case Postprocessing::Method::HeatmapPeaks:
            return "HeatmapPeaks { peak_threshold: " + debug(value.peak_threshold) +
                   ", adaptive: " + (value.adaptive ? "true" : "false") +
                   ", point_to_box_half_size: " + std::to_string(value.point_to_box_half_size) + " }";
        case Postprocessing::Method::Softmax:
            return "Softmax";
        case Postprocessing::Method::Sigmoid:
            // This threshold belongs to the postprocessing section and is a different field from
            // the manifest's confidence_threshold, which confidence_threshold_for reads.
            return "Sigmoid { confidence_threshold: " + debug(value.confidence_threshold) + " }";
    }
    return "YoloE2e";
}

}  // namespace velmora
