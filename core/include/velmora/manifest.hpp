// The validated model manifest and the operations that produce it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/error.hpp"
#include "velmora/records.hpp"

namespace velmora {

struct AudioConfig {
    std::uint32_t sample_rate = 0;
    std::uint32_t n_fft = 0;
    std::uint32_t hop_length = 0;
    std::uint32_t n_mels = 0;
    float fmin = 0;
    float fmax = 0;
    float top_db = 0;
    std::string window;
    std::string mel_scale;
    std::string filter_norm;
};

// What a method's row says (velmora/manifest_methods.def).
enum class MethodMedium { Image, Audio };
enum class MethodOutput { Boxes, Points, Classes, SoundEvents };
// Where a confidence threshold comes from when the caller gives none: the manifest's
// [postprocessing] confidence_threshold, else the method's default; the heat-map peak threshold;
// or nowhere (the method's default, 0: everything is kept).
enum class ThresholdFrom { Manifest, PeakThreshold, Nowhere };

struct Postprocessing {
    enum class Method {
#define VELMORA_POSTPROCESSING(name, ...) name,
#include "velmora/manifest_methods.def"
    };
    Method method = Method::YoloE2e;
    float iou_threshold = 0.45f;               // MegadetV5a, Yolov8
    float peak_threshold = 0;                  // HeatmapPeaks
    bool adaptive = false;                     // HeatmapPeaks
    std::uint32_t point_to_box_half_size = 0;  // HeatmapPeaks
    float confidence_threshold = 0;            // Sigmoid
};

struct PostprocessingInfo {
    std::string_view spelling;
    MethodOutput output;
    ThresholdFrom threshold_from;
    float default_threshold;
    bool needs_letterbox;  // boxes in model-input pixels, mapped back through the letterbox
};

inline constexpr PostprocessingInfo kPostprocessingInfo[] = {
#define VELMORA_POSTPROCESSING(name, spelling, output, threshold_from, default_threshold, needs_letterbox) \
    {spelling, MethodOutput::output, ThresholdFrom::threshold_from, default_threshold, needs_letterbox},
#include "velmora/manifest_methods.def"
};

constexpr const PostprocessingInfo& method_info(Postprocessing::Method method) {
    return kPostprocessingInfo[static_cast<std::size_t>(method)];
}

struct Preprocessing {
    enum class Method {
#define VELMORA_PREPROCESSING(name, ...) name,
#include "velmora/manifest_methods.def"
    };
    Method method = Method::Letterbox;
    AudioConfig audio;                 // MelSpectrogram
    std::uint32_t sample_rate = 0;     // RawAudio
    std::uint32_t window_samples = 0;  // RawAudio

    bool is_image() const;
    bool is_audio() const { return !is_image(); }
};

// A set of postprocessing methods: those a preprocessing method pairs with.
static_assert(std::size(kPostprocessingInfo) <= 64, "a PostprocessingSet holds up to 64 methods");
class PostprocessingSet {
   public:
    constexpr PostprocessingSet() = default;
    constexpr explicit PostprocessingSet(Postprocessing::Method method)
        : bits_(std::uint64_t{1} << static_cast<unsigned>(method)) {}
    static constexpr PostprocessingSet all() {
        PostprocessingSet set;
        set.bits_ = ~std::uint64_t{0};
        return set;
    }
    constexpr bool contains(Postprocessing::Method method) const {
        return ((bits_ >> static_cast<unsigned>(method)) & 1u) != 0;
    }
    friend constexpr PostprocessingSet operator|(PostprocessingSet a, PostprocessingSet b) {
        PostprocessingSet set;
        set.bits_ = a.bits_ | b.bits_;
        return set;
    }

   private:
    std::uint64_t bits_ = 0;
};

struct PreprocessingInfo {
    std::string_view spelling;
    MethodMedium medium;
    PostprocessingSet pairs_with;  // the postprocessing methods it works with
};

// The names a row's pairing may use: Any, or postprocessing methods joined by |.
namespace pairing {
inline constexpr PostprocessingSet Any = PostprocessingSet::all();
#define VELMORA_POSTPROCESSING(name, ...) inline constexpr PostprocessingSet name{Postprocessing::Method::name};
#include "velmora/manifest_methods.def"
}  // namespace pairing

inline constexpr PreprocessingInfo kPreprocessingInfo[] = {
#define VELMORA_PREPROCESSING(name, spelling, medium, pairs_with) \
    {spelling, MethodMedium::medium, [] {                         \
         using namespace pairing;                                 \
         return PostprocessingSet(pairs_with);                    \
     }()},
#include "velmora/manifest_methods.def"
};

constexpr const PreprocessingInfo& method_info(Preprocessing::Method method) {
    return kPreprocessingInfo[static_cast<std::size_t>(method)];
}

inline bool Preprocessing::is_image() const { return method_info(method).medium == MethodMedium::Image; }

struct InferenceStrategy {
    enum class Kind { Single, Tiled, SlidingWindow };
    Kind kind = Kind::Single;
    std::array<std::uint32_t, 2> tile_size{0, 0};  // Tiled
    std::uint32_t tile_overlap = 0;                // Tiled
    float segment_duration_s = 0;                  // SlidingWindow
    float segment_stride_s = 0;                    // SlidingWindow
};

enum class Precision { Fp32, Fp16 };
enum class Normalization { Unit, Imagenet, None };
enum class ChannelOrder { Rgb, Bgr };
enum class LabelFormat { OnePerLine, NameIndexCsv, IndexNameCsv };
enum class ModelSubtype { Standard, Overhead };

struct LabelsRef {
    std::string file;
    LabelFormat format = LabelFormat::OnePerLine;
};

struct Provenance {
    std::optional<std::string> training_dataset_id;
    std::optional<std::string> training_experiment_id;
    std::optional<std::string> training_repo_commit;
};

struct DriftReference {
    std::vector<std::pair<std::string, float>> class_distribution;  // in key order
};

struct ImageSettings {
    std::array<std::uint32_t, 2> input_size{0, 0};  // [width, height]
    Normalization normalization = Normalization::Unit;
    ChannelOrder channel_order = ChannelOrder::Rgb;
    float pad_value = 0;
};

struct ModelManifest {
    std::string id;
    std::string file;
    std::optional<std::string> file_fp16;
    bool is_default = false;
    ModelSubtype subtype = ModelSubtype::Standard;
    std::optional<std::string> onnx_sha256;
    std::optional<std::uint64_t> onnx_size_bytes;
    std::optional<std::string> version;
    std::optional<std::string> description;

    Preprocessing preprocessing;
    std::optional<ImageSettings> image;  // present for Letterbox and Resize
    InferenceStrategy strategy;
    Precision precision = Precision::Fp32;
    Postprocessing postprocessing;
    std::optional<float> confidence_threshold;
    std::optional<LabelsRef> labels;
    std::optional<Provenance> provenance;
    std::optional<DriftReference> drift_reference;
};

// The largest sizes a manifest may ask for, refused when the manifest is read, so that a mistyped
// size fails the model once, by name, instead of failing every file for want of memory. Each
// bound is far above what real models use and keeps one buffer within 1 GiB.
//
// A picture model's input_size and tile_size: each side at most 16384 pixels, and the input tensor
// (3 x height x width float32 values) at most 1 GiB, that is at most 89,478,485 pixels.
inline constexpr std::uint32_t kMaxInputSide = 16384;
inline constexpr std::uint64_t kMaxInputTensorBytes = 1ull << 30;
// A sound model's sample_rate: at most the highest rate of the recordings the engine reads.
inline constexpr std::uint32_t kMaxModelSampleRate = 768'000;
// One window of a sound model: at most 2^24 samples (segment_duration_s x sample_rate, or
// window_samples), and its spectrogram at most 2^24 values (n_mels x frames), so that a batch of
// 16 windows stays within 1 GiB. A call's segment_duration_s is held to the same limits.
inline constexpr std::uint64_t kMaxWindowValues = 1ull << 24;
// The spectrogram's FFT length and mel bands, and the filterbank they make, n_mels x (n_fft / 2 + 1)
// float32 values, at most 2^24 of them (64 MiB).
inline constexpr std::uint32_t kMaxFftSize = 1u << 16;
inline constexpr std::uint32_t kMaxMelBands = 4096;
inline constexpr std::uint64_t kMaxFilterbankValues = 1ull << 24;

// Each refusal below is a message naming the keys and the limit, or nothing when the sizes fit.
// A picture model's input_size or tiled tile_size ([width, height]); `key` names which.
std::optional<std::string> picture_size_problem(const char* key, const std::array<std::uint32_t, 2>& size);
// A sound model's sample_rate.
std::optional<std::string> sample_rate_problem(std::uint32_t sample_rate);
// The first of a mel spectrogram's sizes beyond the limits above (sample_rate, n_fft, n_mels, the
// filterbank).
std::optional<std::string> mel_size_problem(const AudioConfig& config);
// The same for one window of a sound model: its samples (window_samples, or segment_duration_s x
// sample_rate) and a mel-spectrogram model's spectrogram of it. The duration is the manifest's
// segment_duration_s or a call's override of it, which has the same name.
std::optional<std::string> window_size_problem(const Preprocessing& preprocessing, float segment_duration_s);

ModelType model_type_of(const ModelManifest& manifest);

// The confidence threshold of one call: the caller's when given, else where the method's row says
// (the manifest's confidence_threshold or the method's default, or the heat-map peak threshold).
float confidence_threshold_for(const ModelManifest& manifest, std::optional<float> requested);

// Manifest spellings of the methods: "letterbox", "megadet_v5a", ... (from the methods' rows)
const char* method_name(Preprocessing::Method method);
const char* method_name(Postprocessing::Method method);

// Debugging forms: `Letterbox`, `MegadetV5a { iou_threshold: 0.45 }`, ...
std::string debug_text(const Preprocessing& value);
std::string debug_text(const Postprocessing& value);

Result<ModelManifest> load_manifest(const std::filesystem::path& path);

// Rejects absolute paths and ".." components before a path is built from manifest text.
Status check_relative_path(const std::string& text, const std::string& what);

// Label files: entry i names class index i.
using LabelList = std::vector<std::string>;
// Largest class index a label file may name; the list is sized by it.
inline constexpr std::uint64_t kMaxLabelIndex = 999'999;
// Largest label file read, in bytes.
inline constexpr std::uint64_t kMaxLabelFileBytes = 64ull << 20;
Result<LabelList> load_labels(const std::filesystem::path& path, LabelFormat format);

}  // namespace velmora
