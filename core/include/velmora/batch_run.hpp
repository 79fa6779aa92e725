// Many files run one after the other for a caller that records each file's outcome itself (the
// command-line tool's run store): every file gets an outcome, in order, and a file's failure is
// that file's outcome, never the run's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/capture.hpp"
#include "velmora/error.hpp"
#include "velmora/export.hpp"
#include "velmora/records.hpp"

namespace velmora {

struct BatchRunOptions {
    bool capture_times = false;              // each file's capture time, where it has one
    std::optional<RecordEncoding> encoding;  // each record also encoded for the run's document
};

// What a batch run knows of one file once the engine is done with it: a record, or a failure.
template <typename Record>
struct FileOutcome {
    std::optional<Record> record;
    std::optional<std::string> captured;  // the capture time, when asked for and known
    std::string failure;                  // the file's own reason, when it has no record
    bool retry = false;                   // the failure is the run's (out of memory), not the file's
    std::string encoded;                  // the record in the document's format, when asked for
    std::vector<ExportLabel> labels;      // the categories the encoded record uses
};

// One file's run. `capture` is null unless capture times are asked for; a run that reads the
// file's capture time from the bytes it decodes fills it, so that the file is not read again.
template <typename Record>
using FileRun = std::function<Result<Record>(const std::string& path, std::optional<CaptureMetadata>* capture)>;

// Runs `files` in order. A non-empty `refused[i]` is why file i cannot be opened at all: that text
// is its failure and it is not run. A file that runs out of memory fails with "out of memory" and
// is marked for a retry; the run goes on with the next. Records are encoded once every file is
// done. The events a file raised under engine locks are delivered before the next file starts.
template <typename Record>
std::vector<FileOutcome<Record>> process_files(const std::vector<std::string>& files,
                                               const std::vector<std::string>& refused, const FileRun<Record>& run,
                                               const BatchRunOptions& options);

extern template std::vector<FileOutcome<DetectResult>> process_files(const std::vector<std::string>&,
                                                                     const std::vector<std::string>&,
                                                                     const FileRun<DetectResult>&,
                                                                     const BatchRunOptions&);
extern template std::vector<FileOutcome<ClassifyResult>> process_files(const std::vector<std::string>&,
                                                                       const std::vector<std::string>&,
                                                                       const FileRun<ClassifyResult>&,
                                                                       const BatchRunOptions&);
extern template std::vector<FileOutcome<PipelineResult>> process_files(const std::vector<std::string>&,
                                                                       const std::vector<std::string>&,
                                                                       const FileRun<PipelineResult>&,
                                                                       const BatchRunOptions&);
extern template std::vector<FileOutcome<AudioResult>> process_files(const std::vector<std::string>&,
                                                                    const std::vector<std::string>&,
                                                                    const FileRun<AudioResult>&,
                                                                    const BatchRunOptions&);

}  // namespace velmora
