// Result records: plain immutable values returned by the engine and wrapped by the binding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

enum class ModelType { Detector, OverheadDetector, Classifier, AudioDetector, AudioClassifier };

// "detector", "overhead_detector", "classifier", "audio_detector", "audio_classifier".
const char* model_type_name(ModelType type);
// "Detector", "OverheadDetector", ... (the debugging form).
const char* model_type_variant(ModelType type);

using ImageSize = std::pair<std::uint32_t, std::uint32_t>;  // (width, height)

// Box in coordinates normalised to the picture: 0 is the left/top edge, 1 the right/bottom edge.
struct BBox {
    float x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

struct Detection {
    std::string label;
    std::uint32_t label_id = 0;
    float confidence = 0;
    BBox bbox;
};

struct DetectResult {
    std::string model_id;
    ImageSize image_size{0, 0};
    float processing_time_ms = 0;
    std::vector<Detection> detections;
    ModelType model_type = ModelType::Detector;  // not visible from Python
};

struct Classification {
    std::string label;
    std::uint32_t label_id = 0;
    float confidence = 0;
};

struct ClassifyResult {
    std::string model_id;
    ImageSize image_size{0, 0};
    float processing_time_ms = 0;
    std::vector<Classification> classifications;
};

struct PipelineDetection {
    Detection detection;
    std::optional<Classification> classification;
};

struct PipelineResult {
    std::string pipeline_id;
    ImageSize image_size{0, 0};
    float processing_time_ms = 0;
    std::vector<PipelineDetection> detections;
    ModelType model_type = ModelType::Detector;  // the detector's; not visible from Python
};

struct AudioClass {
    std::uint32_t class_idx = 0;
    std::optional<std::string> label;
    float probability = 0;
};

struct AudioSegment {
    float start_time_s = 0;
    float end_time_s = 0;
    float confidence = 0;
    std::vector<AudioClass> classes;
};

struct AudioResult {
    std::string model_id;
    float duration_s = 0;
    std::uint32_t sample_rate = 0;  // the model's: the rate the windows were cut at
    float window_s = 0;
    float stride_s = 0;
    float processing_time_ms = 0;
    std::vector<AudioSegment> segments;
    // The recording's own: its rate, its channels, and its frames over its rate.
    std::uint32_t recording_sample_rate = 0;
    std::uint32_t recording_channels = 0;
    float recording_duration_s = 0;
};

struct ModelInfo {
    std::string id;
    std::string model_type;
    bool is_default = false;
    std::optional<std::string> version;
    std::optional<std::string> description;
    std::optional<std::string> onnx_sha256;
    std::optional<std::uint64_t> onnx_size_bytes;
};

// Text representations shared by Python's repr() and any other textual view of a record.
std::string repr(const BBox& v);
std::string repr(const Detection& v);
std::string repr(const DetectResult& v);
std::string repr(const Classification& v);
std::string repr(const ClassifyResult& v);
std::string repr(const PipelineDetection& v);
std::string repr(const PipelineResult& v);
std::string repr(const AudioClass& v);
std::string repr(const AudioSegment& v);
std::string repr(const AudioResult& v);
std::string repr(const ModelInfo& v);

// Rounds half away from zero and converts to i64 with saturation (NaN gives 0).
std::int64_t round_to_i64(float value);
// The same into u64: NaN and negative values give 0, values from 2^64 up saturate.
std::uint64_t round_to_u64(float value);

// Pixel corners: products in f32, rounded half away from zero, saturated to i64 (NaN -> 0).
struct PixelBox {
    std::int64_t x_min, y_min, x_max, y_max;
};
PixelBox to_pixels(const BBox& box, std::uint32_t width, std::uint32_t height);

}  // namespace velmora
