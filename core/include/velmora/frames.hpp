// Operations on frames held in memory (a video's sampled frames, decoded by the caller): each frame
// goes through the preprocessing of a picture file from its raw RGB pixels, so that a frame and the
// same pixels saved as a lossless picture give the same results. Nothing is written or re-encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/classify.hpp"
#include "velmora/detect.hpp"
#include "velmora/model_handle.hpp"
#include "velmora/records.hpp"

namespace velmora {

// 8-bit RGB pixels, rows top to bottom, `stride` bytes from the start of one row to the next;
// borrowed for the duration of a call.
struct FramePixels {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    std::uint32_t width = 0, height = 0, stride = 0;
};

Result<DetectResult> detect_frame(const ModelHandle& model, const FramePixels& frame, const DetectOptions& options);
Result<ClassifyResult> classify_frame(const ModelHandle& model, const FramePixels& frame,
                                      std::optional<std::uint32_t> top_k);
// The pair of models is the caller's to check, once for all its frames (check_pipeline_models).
Result<PipelineResult> pipeline_frame(const std::filesystem::path& model_dir, const ModelHandle& detector,
                                      const std::string& detector_id, const ModelHandle& classifier,
                                      const std::string& classifier_id, const FramePixels& frame,
                                      const DetectOptions& options, std::optional<std::uint32_t> top_k,
                                      const CropSelection& crops = {});

// A frame's failure as the call reports it: its text led by the frame's position; an interrupt as
// it is.
EngineError frame_error(std::size_t index, const EngineError& error);

// The frames of one call, in order, through `one`: a result a frame, or the first failure, its
// text led by the frame's position ("frame 3: ..."). `check_interrupt` is asked before each frame;
// its error (Ctrl-C) ends the call as it is.
template <typename Record>
Result<std::vector<Record>> run_frames(const std::vector<FramePixels>& frames,
                                       const std::function<Result<Record>(const FramePixels&)>& one,
                                       const std::function<Status()>& check_interrupt) {
    std::vector<Record> records;
    records.reserve(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (check_interrupt) VELMORA_TRY(check_interrupt());
        Result<Record> record = one(frames[i]);
        if (!record) return fail(frame_error(i, record.error()));
        records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace velmora
