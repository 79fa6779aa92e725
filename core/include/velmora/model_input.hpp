// The tensor an image model's run is fed, made from a picture exactly as detect() and classify()
// make it: for tools that work on the network itself, such as calibrating a quantized copy of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/capture.hpp"
#include "velmora/error.hpp"
#include "velmora/model_handle.hpp"

namespace velmora {

struct ModelInput {
    std::vector<float> values;        // NCHW, the planes in the manifest's channel order
    std::vector<std::int64_t> shape;  // {1, 3, height, width}
};

// The input of the one run a single-shot detector or a classifier makes on the picture file at
// `path`, as stored or as its EXIF Orientation displays it. Fails for sound models, and for tiled
// detectors, whose pictures are run tile by tile.
Result<ModelInput> model_input_file(const ModelHandle& model, const std::string& path,
                                    ExifOrientation exif_orientation = ExifOrientation::Ignore);

}  // namespace velmora
