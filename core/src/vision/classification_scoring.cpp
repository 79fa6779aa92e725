/*
 * Turns the first row of a logit matrix into probabilities and returns the k most likely classes,
 * best first. An empty matrix, a k of zero or a non-finite logit is a failure, so the exponentials
 * and the sort work on finite input.
 */
#include "vision/classification_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/tensor_view.hpp"
#include "velmora/number_text.hpp"

namespace velmora {

Result<std::vector<Classification>> score_softmax(const OutputMatrix& logits, const LabelList& labels,
                                                  std::optional<std::uint32_t> top_k) {
    if (logits.rows == 0 || logits.cols == 0)
        return fail(EngineError::onnx_runtime(
            "softmax expects non-empty [N, C] logits, got " +
            shape_text({static_cast<std::int64_t>(logits.rows), static_cast<std::int64_t>(logits.cols)})));
    const std::uint32_t k = top_k.value_or(1);
    if (k == 0) return fail(EngineError::onnx_runtime("softmax top_k must be >= 1"));
    const float* row = logits.data;  // only the first row is scored
    const std::size_t C = logits.cols;
    for (std::size_t i = 0; i < C; ++i)
        if (!std::isfinite(row[i])) return fail(EngineError::onnx_runtime("softmax logits contain non-finite values"));
    // Subtracting the largest logit keeps each exponent at or below 0, so exp cannot overflow:
    // 1000 and 999 become 1 and about 0.368, which give 0.731 and 0.269.
    const float m = *std::max_element(row, row + C);
    if (!std::isfinite(m)) return fail(EngineError::onnx_runtime("softmax max logit is non-finite"));
    std::vector<float> p(C);
    float sum = 0.0f;
    for (std::size_t i = 0; i < C; ++i) {
        p[i] = std::exp(row[i] - m);
        sum += p[i];
    }
    if (!std::isfinite(sum) || !(sum > 0.0f))
        return fail(EngineError::onnx_runtime("softmax denominator must be finite and positive, got " +
                                              number_text::display(sum)));
    for (float& v : p) v /= sum;
    std::vector<std::uint32_t> order(C);
    std::iota(order.begin(), order.end(), 0u);
    // Sorts class indices rather than probabilities, so each score keeps its class; on a tie the
    // lower index stays first.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return p[a] > p[b]; });
    // A k above the class count returns all classes.
    const std::size_t keep = std::min<std::size_t>(k, C);
    std::vector<Classification> result;
    result.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) result.push_back({label_for(labels, order[i]), order[i], p[order[i]]});
    return result;
}

}  // namespace velmora
