// Image classification and the detect-and-classify pipeline on one picture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmora/detect.hpp"
#include "velmora/model_handle.hpp"
#include "velmora/records.hpp"

namespace velmora {

// Top-k classes of the picture file at `path` (k = 1 when not given), as stored or as its EXIF
// Orientation displays it.
Result<ClassifyResult> classify_file(const ModelHandle& model, const std::string& path,
                                     std::optional<std::uint32_t> top_k,
                                     ExifOrientation exif_orientation = ExifOrientation::Ignore);

// Whether a detector-slot / classifier-slot pair of model types may be chained (an empty optional
// is an empty slot). Fails with IncompatiblePipeline or EmptyPipeline.
Status check_pipeline_pair(std::optional<ModelType> detector, std::optional<ModelType> classifier);

// Looks both ids up in the catalog of `model_dir` and checks the pair; skipped when either id is
// not listed (loading the model then reports the problem).
Status check_pipeline_models(const std::filesystem::path& model_dir, const std::string& detector_id,
                             const std::string& classifier_id);

// Which of a pipeline's detections have their crops classified: by default every one. Label names
// compare without regard to ASCII case.
struct CropSelection {
    std::optional<std::vector<std::string>> only;  // when set, only detections of these labels
    std::vector<std::string> except;               // never detections of these labels
    float min_confidence = 0.0f;                   // only detections at or above this confidence

    bool selects(const Detection& detection) const;
};

// Detection, then classification of the full-resolution crop of every detection `crops` selects;
// the others keep their detector label alone. Detection and crops use one picture, turned as
// `options.exif_orientation` says.
Result<PipelineResult> run_pipeline(const std::filesystem::path& model_dir, const ModelHandle& detector,
                                    const std::string& detector_id, const ModelHandle& classifier,
                                    const std::string& classifier_id, const std::string& path,
                                    const DetectOptions& options, std::optional<std::uint32_t> top_k,
                                    const CropSelection& crops = {});

}  // namespace velmora
