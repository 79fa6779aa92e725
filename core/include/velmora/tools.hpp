// The result tools: hashing and model verification, the day/night test, the detection summary,
// the export documents and the rendering of results onto their pictures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velmora/error.hpp"
#include "velmora/records.hpp"

namespace velmora {

// ---- integrity ------------------------------------------------------------------------------------

// SHA-256 of the file as 64 lower-case hex digits, streamed through one 64 KiB buffer.
Result<std::string> hash_file(const std::filesystem::path& path);

struct VerifyStatus {
    enum class Kind { Ok, NoChecksum, SizeMismatch, ChecksumMismatch };
    Kind kind = Kind::Ok;
    std::uint64_t expected_size = 0, actual_size = 0;
    std::string expected_hash, actual_hash;
};

// Checks {model_dir}/{model_id}'s ONNX file against the size and checksum of its manifest.
Result<VerifyStatus> verify_model(const std::filesystem::path& model_dir, const std::string& model_id);

// ---- day/night ------------------------------------------------------------------------------------

struct DayNight {
    float mean_brightness = 0;
    bool is_night = false;
};

// Mean luminance of every 8th pixel of every 8th row of the encoded picture; night at or below 85.
Result<DayNight> classify_day_night(const std::uint8_t* data, std::size_t size);

// ---- summary --------------------------------------------------------------------------------------

struct CategoryStats {
    std::uint64_t count = 0;
    float confidence_mean = 0, confidence_min = 0, confidence_max = 0;
};

struct DetectionSummary {
    std::uint64_t total_images = 0, images_with_detections = 0, empty_images = 0, total_detections = 0;
    float confidence_min = 0, confidence_max = 0, confidence_mean = 0;
    std::map<std::string, CategoryStats> per_category;
};

DetectionSummary summarize_detections(const std::vector<const DetectResult*>& results);

// ---- export ---------------------------------------------------------------------------------------

struct ExportDetection {
    std::string label;
    std::uint32_t label_id = 0;
    float confidence = 0;
    BBox bbox;
};

struct ExportRecord {
    std::string file;
    std::uint32_t width = 0, height = 0;
    std::vector<ExportDetection> detections;
};

// A file name as the export documents write it: valid UTF-8, percent-escaped when it is not.
std::string document_name(const std::string& name);
ExportRecord export_record(const std::string& file, const DetectResult& result);
ExportRecord export_record(const std::string& file, const PipelineResult& result);

std::string to_megadet(const std::vector<ExportRecord>& records, const std::string& model_id);
// Label-id collisions are reported on the process's standard error stream.
std::string to_coco(const std::vector<ExportRecord>& records);
std::string to_csv(const std::vector<ExportRecord>& records);

// ---- rendering ------------------------------------------------------------------------------------

struct VizMark {
    std::string label;
    BBox bbox;
    float confidence = 0;
};

enum class VizStyle { Boxes, Dots };

std::vector<VizMark> viz_marks(const DetectResult& result);
std::vector<VizMark> viz_marks(const ClassifyResult& result);
std::vector<VizMark> viz_marks(const PipelineResult& result);
VizStyle viz_style(ModelType type);

struct RenderedPicture {
    std::vector<std::uint8_t> bytes;
    bool jpeg = false;
};

// Decodes the picture, draws the marks and encodes it (JPEG quality 75 for .jpg/.jpeg, else PNG).
Result<RenderedPicture> render_item(const std::filesystem::path& path, const std::vector<VizMark>& marks,
                                    bool show_labels, VizStyle style);

// ---- audio rendering ------------------------------------------------------------------------------

class Engine;

struct AudioLayerFlags {
    bool smooth = false;
    bool show_windows = false;
    bool show_ranges = true;
};

// (layer name, PNG bytes) in layer order: 01_spec, 02_segments, [02_segments_windows], 03_heatmap,
// [04_full].
using AudioLayers = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

// The review layers of one audio result, its spectrogram made with the parameters of the model
// that produced it (loaded through the engine). A failure is the text the batch logs.
tl::expected<AudioLayers, std::string> render_audio_layers(Engine& engine, const std::string& path,
                                                           const AudioResult& result, const AudioLayerFlags& flags);

// Copies of results with only the detections at or above `threshold`, order kept (what a review
// drawing shows; the results themselves keep every detection).
DetectResult keep_confident(const DetectResult& result, float threshold);
PipelineResult keep_confident(const PipelineResult& result, float threshold);

// The names of the files one visualize or visualize_audio call writes: a name that an earlier item
// of the same call already took gets a numbered alternative ("a_2_viz.jpg" after "a_viz.jpg", the
// layer prefix "a_2" after "a"), so that no drawing overwrites another.
class DrawingNames {
   public:
    // `stem` and `suffix` make the wanted name (stem + suffix); returns the name to write.
    std::filesystem::path claim(const std::filesystem::path& folder, const std::string& stem,
                                const std::string& suffix);

   private:
    std::set<std::filesystem::path> taken_;
};

}  // namespace velmora
