#include "velmora/batch_run.hpp"

#include <new>

#include "velmora/log.hpp"

namespace velmora {
namespace {

// Memory running out is the run's failure, not the file's: another run may well finish the file.
template <typename Record>
void out_of_memory(FileOutcome<Record>& outcome) {
    outcome = FileOutcome<Record>{};
    outcome.failure = "out of memory";
    outcome.retry = true;
}

}  // namespace

template <typename Record>
std::vector<FileOutcome<Record>> process_files(const std::vector<std::string>& files,
                                               const std::vector<std::string>& refused, const FileRun<Record>& run,
                                               const BatchRunOptions& options) {
    std::vector<FileOutcome<Record>> outcomes(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        FileOutcome<Record>& outcome = outcomes[i];
        if (i < refused.size() && !refused[i].empty()) {
            outcome.failure = refused[i];
            continue;
        }
        try {
            std::optional<CaptureMetadata> capture;
            Result<Record> result = run(files[i], options.capture_times ? &capture : nullptr);
            if (result) {
                outcome.record = std::move(*result);
                if (options.capture_times && !capture) {
                    // A file gone since it was read keeps its record, with no capture time.
                    Result<CaptureMetadata> meta = read_capture_metadata(files[i]);
                    if (meta) capture = std::move(*meta);
                }
                if (capture) outcome.captured = std::move(capture->datetime);
            } else {
                outcome.failure = result.error().message();
            }
        } catch (const std::bad_alloc&) {
            out_of_memory(outcome);
        }
        log::flush_pending();
    }
    if (!options.encoding) return outcomes;
    // Encoded once every file is done: a record's text allocated while the next file's pictures
    // come and go would split the heap's free space between them, and the run would keep a
    // picture's worth of memory for every file.
    for (FileOutcome<Record>& outcome : outcomes) {
        if (!outcome.record) continue;
        try {
            ExportRecord record = run_record(*outcome.record);
            record.datetime = outcome.captured;
            outcome.encoded =
                encode_record(options.encoding->format, record, options.encoding->options, &outcome.labels);
        } catch (const std::bad_alloc&) {
            out_of_memory(outcome);
        }
    }
    return outcomes;
}

template std::vector<FileOutcome<DetectResult>> process_files(const std::vector<std::string>&,
                                                              const std::vector<std::string>&,
                                                              const FileRun<DetectResult>&, const BatchRunOptions&);
template std::vector<FileOutcome<ClassifyResult>> process_files(const std::vector<std::string>&,
                                                                const std::vector<std::string>&,
                                                                const FileRun<ClassifyResult>&, const BatchRunOptions&);
template std::vector<FileOutcome<PipelineResult>> process_files(const std::vector<std::string>&,
                                                                const std::vector<std::string>&,
                                                                const FileRun<PipelineResult>&, const BatchRunOptions&);
template std::vector<FileOutcome<AudioResult>> process_files(const std::vector<std::string>&,
                                                             const std::vector<std::string>&,
                                                             const FileRun<AudioResult>&, const BatchRunOptions&);

}  // namespace velmora
