// Sound-event detectors: one logit a window, the probability of the model's one sound by the
// logistic sigmoid, kept at or above the threshold.
#include <algorithm>
#include <cmath>
#include <optional>

#include "audio/sound_decoding.hpp"

namespace velmora {
namespace {

class SigmoidScores final : public SoundDecoder {
   public:
    std::size_t output() const override { return 0; }

    // The run ends once its output is there; the logits are checked after its event.
    Status check(const SoundScores& scores, std::size_t windows, const std::function<void()>& ran) const override {
        if (scores.outputs == 0) return fail(EngineError::onnx_runtime("audio session returned no outputs"));
        ran();
        if (scores.values.size() != windows)
            return fail(EngineError::onnx_runtime("Audio model returned " + std::to_string(scores.values.size()) +
                                                  " logits for batch of " + std::to_string(windows) +
                                                  " segments; expected exactly " + std::to_string(windows)));
        if (!std::all_of(scores.values.begin(), scores.values.end(), [](float v) { return std::isfinite(v); }))
            return fail(EngineError::onnx_runtime("Audio model returned non-finite logits"));
        return ok();
    }

    void decode(const SoundScores& scores, const std::vector<WindowSpan>& spans, float threshold,
                const LabelList& labels, std::vector<AudioSegment>& segments) const override {
        const std::optional<std::string> label =
            labels.empty() ? std::nullopt : std::optional<std::string>(labels.front());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const float p = 1.0f / (std::exp(-scores.values[i]) + 1.0f);
            if (p < threshold) continue;
            segments.push_back({spans[i].start_s, spans[i].end_s, p, {AudioClass{0, label, p}}});
        }
    }
};

}  // namespace

std::unique_ptr<SoundDecoder> sigmoid_scores_decoder() { return std::make_unique<SigmoidScores>(); }

}  // namespace velmora
