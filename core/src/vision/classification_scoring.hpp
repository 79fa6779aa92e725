// Classifier logits into ranked classes (softmax over the first row).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "velmora/manifest.hpp"
#include "velmora/records.hpp"
#include "vision/detection_decode.hpp"

namespace velmora {

Result<std::vector<Classification>> score_softmax(const OutputMatrix& logits, const LabelList& labels,
                                                  std::optional<std::uint32_t> top_k);

}  // namespace velmora
