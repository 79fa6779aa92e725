// Image detection on one picture.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "velmora/capture.hpp"
#include "velmora/model_handle.hpp"
#include "velmora/records.hpp"

namespace velmora {

struct DetectOptions {
    std::optional<float> threshold;
    std::optional<std::uint32_t> max_detections;
    // Asked between the tiles of a tiled picture (a large one runs hundreds); an error stops the
    // picture with it. The binding checks for Ctrl-C here.
    std::function<Status()> check_interrupt;
    // When set, the picture file's capture metadata is read from the bytes its pixels are decoded
    // from, so that a caller who wants both does not read the file twice.
    std::optional<CaptureMetadata>* capture = nullptr;
    // Whether the picture is analysed as stored or as its EXIF Orientation displays it (boxes and
    // the picture's size then in the displayed frame).
    ExifOrientation exif_orientation = ExifOrientation::Ignore;
};

// Detection on the picture file at `path` (single-shot or tiled, by the manifest).
Result<DetectResult> detect_file(const ModelHandle& model, const std::string& path, const DetectOptions& options);

}  // namespace velmora
