/*
 * Gives the record types their names, their one-line debugging text and their pixel coordinates.
 * The repr overloads build on one another, and a result shows its lists only as counts, so its
 * text stays short however much was found. Their decimals go through number_text::fixed, so a
 * non-finite value shows as a word such as NaN. Pixel coordinates go through rounding that
 * saturates, because converting an out-of-range float to an integer is undefined in C++. Nothing
 * here keeps state between calls.
 */
#include "velmora/records.hpp"

#include <cmath>
#include <limits>

#include "velmora/number_text.hpp"

namespace velmora {

const char* model_type_name(ModelType type) {
    switch (type) {
        case ModelType::Detector:
            return "detector";
        case ModelType::OverheadDetector:
            return "overhead_detector";
        case ModelType::Classifier:
            return "classifier";
        case ModelType::AudioDetector:
            return "audio_detector";
        case ModelType::AudioClassifier:
            return "audio_classifier";
    }
    // Reached only by a value that matches no case. The switch has no default, so a compiler can
    // warn when an added enumerator is not handled.
    return "detector";
}

// The same mapping in CamelCase; a new enumerator needs its case in both functions, or it would be
// reported as a detector.
const char* model_type_variant(ModelType type) {
    switch (type) {
        case ModelType::Detector:
            return "Detector";
        case ModelType::OverheadDetector:
            return "OverheadDetector";
        case ModelType::Classifier:
            return "Classifier";
        case ModelType::AudioDetector:
            return "AudioDetector";
        case ModelType::AudioClassifier:
            return "AudioClassifier";
    }
    return "Detector";
}

namespace {
// The f32 widens to f64 without loss, so the rounding works on the value the float really holds.
std::string f(float value, int digits) { return number_text::fixed(value, digits); }
// The pair is width, then height, as classify_picture fills it: "(640, 480)".
std::string size_text(const ImageSize& size) {
    std::string text = "(";
    text += std::to_string(size.first);
    text += ", ";
    text += std::to_string(size.second);
    text += ")";
    return text;
}
}  // namespace

std::string repr(const BBox& v) {
    return "BBox(x_min=" + f(v.x_min, 4) + ", y_min=" + f(v.y_min, 4) + ", x_max=" + f(v.x_max, 4) +
           ", y_max=" + f(v.y_max, 4) + ")";
}
std::string repr(const Detection& v) {
    return "Detection(label='" + v.label + "', confidence=" + f(v.confidence, 4) + ", bbox=" + repr(v.bbox) + ")";
}
std::string repr(const DetectResult& v) {
    return "DetectResult(model_id='" + v.model_id + "', image_size=" + size_text(v.image_size) +
           ", detections=" + std::to_string(v.detections.size()) + ")";
}
std::string repr(const Classification& v) {
    return "Classification(label='" + v.label + "', confidence=" + f(v.confidence, 4) + ")";
}
std::string repr(const ClassifyResult& v) {
    return "ClassifyResult(model_id='" + v.model_id + "', image_size=" + size_text(v.image_size) +
           ", classifications=" + std::to_string(v.classifications.size()) + ")";
}
// The classification is optional. Without one the text reads like PipelineDetection(det='car'
// 0.9000, cls=None).
std::string repr(const PipelineDetection& v) {
    std::string text = "PipelineDetection(det='" + v.detection.label + "' " + f(v.detection.confidence, 4) + ", cls=";
    if (v.classification)
        text += "'" + v.classification->label + "' " + f(v.classification->confidence, 4);
    else
        text += "None";
    return text + ")";
}
std::string repr(const PipelineResult& v) {
    return "PipelineResult(pipeline_id='" + v.pipeline_id + "', image_size=" + size_text(v.image_size) +
           ", detections=" + std::to_string(v.detections.size()) + ")";
}
std::string repr(const AudioClass& v) {
    // A missing label prints None without quotes, which keeps it apart from a class whose label is
    // the word 'None'.
    return "AudioClass(idx=" + std::to_string(v.class_idx) + ", label=" + (v.label ? "'" + *v.label + "'" : "None") +
           ", p=" + f(v.probability, 4) + ")";
}
std::string repr(const AudioSegment& v) {
    return "AudioSegment(start=" + f(v.start_time_s, 2) + "s, end=" + f(v.end_time_s, 2) +
           "s, confidence=" + f(v.confidence, 4) + ")";
}
// The stride gets three decimals where the duration gets two: a stride of 0.125 s would lose its
// last digit otherwise.
std::string repr(const AudioResult& v) {
    return "AudioResult(model_id='" + v.model_id + "', duration=" + f(v.duration_s, 2) +
           "s, stride=" + f(v.stride_s, 3) + "s, segments=" + std::to_string(v.segments.size()) + ")";
}
std::string repr(const ModelInfo& v) {
    return "ModelInfo(id='" + v.id + "', model_type='" + v.model_type +
           "', default=" + (v.is_default ? "true" : "false") + ")";
}

std::uint64_t round_to_u64(float value) {
    // Written as a negation so that NaN, which fails every ordered comparison, also returns 0
    // along with zero and negative values.
    if (!(value > 0.0f)) return 0;
    const float rounded = std::round(value);
    // The limit is 2^64, which f32 holds exactly; the largest u64 is one less and has no f32 form.
    // Values from 2^64 up must not reach the cast.
    if (rounded >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

std::int64_t round_to_i64(float value) {
    // NaN would pass both range checks below and reach the cast.
    if (std::isnan(value)) return 0;
    float rounded = std::round(value);  // halves away from zero
    // 2^63 is exactly representable in f32; anything at or above it saturates.
    if (rounded >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
    // Strictly less, since -2^63 itself fits in an i64 and converts exactly.
    if (rounded < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

// Box coordinates are fractions of the picture: x_min 0.25 at width 640 gives 160. Nothing is
// clamped to the picture, so 1.1 gives 704 and a negative fraction gives a negative pixel; callers
// that index pixels must clip first.
PixelBox to_pixels(const BBox& box, std::uint32_t width, std::uint32_t height) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    return {round_to_i64(box.x_min * w), round_to_i64(box.y_min * h), round_to_i64(box.x_max * w),
            round_to_i64(box.y_max * h)};
}

}  // namespace velmora
