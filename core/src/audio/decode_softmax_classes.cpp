// Sound classifiers: a row of class logits a window, as probabilities by softmax; every window is
// a segment with its five best classes, ties by lower index.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "audio/sound_decoding.hpp"

namespace velmora {
namespace {

constexpr std::size_t kTopClasses = 5;

// Softmax over one row, then the best classes in falling order. Logits 2, 1, 0 become 1, 0.368,
// 0.135 after the shift and exponential, and about 0.665, 0.245, 0.090 after division by their
// sum.
std::vector<AudioClass> top_classes(const float* logits, std::size_t count, const LabelList& labels) {
    std::vector<float> p(logits, logits + count);
    const float top = count > 0 ? *std::max_element(p.begin(), p.end()) : 0.0f;
    float sum = 0.0f;
    for (float& v : p) {
        // Subtracting the largest logit keeps each exponent at or below zero, so exp cannot
        // overflow: 1000 and 999 give 1 and 0.368. The largest term is then exactly 1, which keeps
        // the sum of a non-empty row above zero.
        v = std::exp(v - top);
        sum += v;
    }
    if (sum > 0.0f)
        for (float& v : p) v /= sum;
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    // Indices are sorted instead of probabilities, so each class keeps its number; stability
    // leaves equal probabilities in index order.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return p[a] > p[b]; });
    std::vector<AudioClass> classes;
    for (std::size_t i = 0; i < std::min(kTopClasses, count); ++i) {
        const std::uint32_t k = order[i];
        // An index past the end of the label list, as with an empty list, gives a class without a
        // label.
        classes.push_back({k, k < labels.size() ? std::optional<std::string>(labels[k]) : std::nullopt, p[k]});
    }
    return classes;
}

class SoftmaxClasses final : public SoundDecoder {
   public:
    // Picks the first declared output named "label"; without one, output 0 is used.
    explicit SoftmaxClasses(const std::vector<OutputInfo>& declared) {
        for (std::size_t i = 0; i < declared.size(); ++i)
            if (declared[i].name == "label") {
                output_ = i;
                break;
            }
    }

    std::size_t output() const override { return output_; }
    bool needs_probe() const override { return true; }

    // The number of classes is the probe's second dimension; a label list must have as many.
    Status learn(const SoundScores& probe, const LabelList& labels) override {
        // The chosen index comes from the declared outputs, so it is tested against what the
        // session really returned.
        if (output_ >= probe.outputs)
            return fail(EngineError::onnx_runtime("classifier session probe returned " + std::to_string(probe.outputs) +
                                                  " outputs; expected at least " + std::to_string(output_ + 1)));
        if (probe.shape.size() != 2 || probe.shape[0] != 1)
            return fail(EngineError::onnx_runtime("classifier logits output has shape " + shape_text(probe.shape) +
                                                  "; expected [batch, num_classes]"));
        classes_ = static_cast<std::size_t>(probe.shape[1]);
        if (!labels.empty() && labels.size() != classes_)
            return fail(EngineError::invalid_manifest(
                "labels count (" + std::to_string(labels.size()) + ") does not match classifier output dim (" +
                std::to_string(classes_) + ") — manifest's labels file is out of sync with the ONNX model"));
        return ok();
    }

    // The run ends once its logits are checked.
    Status check(const SoundScores& scores, std::size_t windows, const std::function<void()>& ran) const override {
        if (output_ >= scores.outputs)
            return fail(EngineError::onnx_runtime("audio classifier returned " + std::to_string(scores.outputs) +
                                                  " outputs; expected at least " + std::to_string(output_ + 1)));
        // Three windows of ten classes need exactly 30 values. decode relies on this when it steps
        // through the rows without a bounds check of its own.
        if (scores.values.size() != windows * classes_)
            return fail(EngineError::onnx_runtime("audio classifier returned " + std::to_string(scores.values.size()) +
                                                  " elements (shape " + shape_text(scores.shape) + ") for batch of " +
                                                  std::to_string(windows) + " segments × " + std::to_string(classes_) +
                                                  " classes; expected exactly " + std::to_string(windows * classes_)));
        if (!std::all_of(scores.values.begin(), scores.values.end(), [](float v) { return std::isfinite(v); }))
            return fail(EngineError::onnx_runtime("audio classifier returned non-finite logits"));
        ran();
        return ok();
    }

    void decode(const SoundScores& scores, const std::vector<WindowSpan>& spans, float /*threshold*/,
                const LabelList& labels, std::vector<AudioSegment>& segments) const override {
        for (std::size_t i = 0; i < spans.size(); ++i) {
            // Rows lie one after another: with ten classes, window 2 reads values 20 to 29.
            std::vector<AudioClass> classes = top_classes(scores.values.data() + i * classes_, classes_, labels);
            // The classes come best first, so the front one gives the segment's confidence. It is
            // read before the vector is moved into the segment.
            const float confidence = classes.empty() ? 0.0f : classes.front().probability;
            segments.push_back({spans[i].start_s, spans[i].end_s, confidence, std::move(classes)});
        }
    }

   private:
    std::size_t output_ = 0;
    // Zero until learn has taken it from the probe, so learn must run before check and decode.
    std::size_t classes_ = 0;
};

}  // namespace

std::unique_ptr<SoundDecoder> softmax_classes_decoder(const std::vector<OutputInfo>& declared) {
    return std::make_unique<SoftmaxClasses>(declared);
}

}  // namespace velmora
