// The export documents of detection results: camera-trap batch JSON, COCO, CSV.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/records.hpp"

namespace velmora {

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

}  // namespace velmora
