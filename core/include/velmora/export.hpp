// The documents of results, one writer per format: camera-trap batch JSON ("megadet"), COCO JSON
// and CSV. Each format encodes one record at a time (the command-line tool keeps each file's
// encoded record in its run store and streams its documents from there) and frames the records into
// a document; `to_megadet`, `to_coco` and `to_csv` are the frame and the records under the default
// options, which are the library's export documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/records.hpp"

namespace velmora {

// Numbers are kept as f64: the engine's f32 values exactly, and the values of a document read back
// (already rounded) as they were written. The library's export documents compute in f32 from them.
struct ExportClass {
    std::optional<std::string> label;  // a sound class may have none
    std::uint32_t label_id = 0;
    double confidence = 0;
};

struct ExportBox {
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

struct ExportDetection {
    std::string label;
    std::uint32_t label_id = 0;
    double confidence = 0;
    ExportBox bbox;
    std::optional<ExportClass> classification;  // the species of a detect-and-classify record
};

struct ExportSegment {
    double start_s = 0, end_s = 0, confidence = 0;
    std::vector<ExportClass> classes;
};

// What a record holds: detections (with their species in a detect-and-classify record), the
// picture's classes, or a recording's segments.
enum class RecordKind { Detect, Pipeline, Classify, Audio };

struct ExportRecord {
    std::string file;
    std::uint32_t width = 0, height = 0;
    bool size_known = true;  // false for a record read back from a document without picture sizes
    std::vector<ExportDetection> detections;
    RecordKind kind = RecordKind::Detect;
    std::vector<ExportClass> classifications;  // Classify
    std::vector<ExportSegment> segments;       // Audio
    std::optional<std::string> datetime;       // the picture's capture time, when known
};

// How categories are numbered: by name into animal "1", person "2", vehicle "3" (the batch JSON of
// the library), the label id itself (the library's COCO), or the label id plus one (every document
// of the command-line tool: "1" is the model's first label).
enum class Numbering { AnimalPersonVehicle, LabelId, LabelIdPlusOne };

// Full precision writes each number as the shortest text that reads back to it; review precision
// rounds confidences to 3 decimals and normalised coordinates to 4 (COCO's pixel coordinates to 2),
// as review tools read them.
enum class DocumentPrecision { Full, Review };

struct ExportOptions {
    Numbering numbering = Numbering::AnimalPersonVehicle;
    DocumentPrecision precision = DocumentPrecision::Full;
    // The fields of a run's document: the picture's size and capture time and its classes (batch
    // JSON); status, category and failure columns, and one row for a file with nothing to list
    // (CSV); the detection's own category and score beside a species (COCO).
    bool run_fields = false;
    double class_threshold = 0;  // a picture's classes below it are left out
};

// A category met while encoding: the kind of category ("detection", "classification", "coco",
// "coco-classification", "sound"), its id as the document writes it, its label.
struct ExportLabel {
    std::string kind, id, label;
};

// A file name as the documents write it: valid UTF-8, percent-escaped when it is not.
std::string document_name(const std::string& name);
ExportRecord export_record(const std::string& file, const DetectResult& result);
// The library's export form: each species stands in place of its detection.
ExportRecord export_record(const std::string& file, const PipelineResult& result);

// A run's record of each kind of result (the run's document names the file).
ExportRecord run_record(const DetectResult& result);
ExportRecord run_record(const PipelineResult& result);
ExportRecord run_record(const ClassifyResult& result);
ExportRecord run_record(const AudioResult& result);

enum class ExportFormat { Megadet, Coco, Csv };
std::optional<ExportFormat> export_format(const std::string& name);  // "megadet", "coco", "csv"

// How a run's document encodes its records: the format and its options.
struct RecordEncoding {
    ExportFormat format = ExportFormat::Megadet;
    ExportOptions options;
};

std::string encode_record(ExportFormat format, const ExportRecord& record, const ExportOptions& options,
                          std::vector<ExportLabel>* labels);

// One record as the format's text: a JSON object for megadet (without its "file" when
// `run_fields`, which the run's document puts first) and for COCO (the picture's size and its
// annotations without their ids, which the document numbers); for CSV the record's rows without
// their first column, each ending in a newline. Categories met are appended to `labels`.
std::string encode_megadet(const ExportRecord& record, const ExportOptions& options, std::vector<ExportLabel>* labels);
std::string encode_coco(const ExportRecord& record, const ExportOptions& options, std::vector<ExportLabel>* labels);
std::string encode_csv(const ExportRecord& record, const ExportOptions& options, std::vector<ExportLabel>* labels);

// The CSV header of a kind of record; a field as CSV writes it (quoted when it must be); a record's
// rows (`encode_csv`) each with the file's field in front (a quoted field may hold a newline) and,
// in a run's table of pictures, `placed` (the deployment and event fields, as CSV writes them,
// joined by a comma) between the capture time and the size, which end every row.
std::string csv_header(RecordKind kind, const ExportOptions& options);
std::string csv_field(const std::string& text);
std::string csv_with_file(const std::string& file, const std::string& rows, const std::string& placed = "");

std::string to_megadet(const std::vector<ExportRecord>& records, const std::string& model_id);
// Label-id collisions are reported on the process's standard error stream.
std::string to_coco(const std::vector<ExportRecord>& records);
std::string to_csv(const std::vector<ExportRecord>& records);

}  // namespace velmora
