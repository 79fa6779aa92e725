#include "audio/sound_decoding.hpp"

#include <gtest/gtest.h>

#include <iterator>

#include "test_support.hpp"

namespace velmora {
namespace {

ModelManifest manifest_of(Preprocessing::Method pre, Postprocessing::Method post) {
    ModelManifest m;
    m.id = "m";
    m.preprocessing.method = pre;
    m.postprocessing.method = post;
    return m;
}

// Whatever output a sound input may be paired with in a manifest has a decoder, so no valid model
// fails for want of one at run time; a picture detector's output is refused as not a sound model's.
TEST(SoundDecoding, EveryOutputASoundInputMayPairWithHasADecoder) {
    for (std::size_t i = 0; i < std::size(kPreprocessingInfo); ++i) {
        const auto pre = static_cast<Preprocessing::Method>(i);
        if (method_info(pre).medium != MethodMedium::Audio) continue;
        for (std::size_t j = 0; j < std::size(kPostprocessingInfo); ++j) {
            const auto post = static_cast<Postprocessing::Method>(j);
            const MethodOutput output = method_info(post).output;
            auto decoder = sound_decoder(manifest_of(pre, post), "m", {});
            SCOPED_TRACE(std::string(method_name(pre)) + " with " + method_name(post));
            if (method_info(pre).pairs_with.contains(post)) {
                EXPECT_TRUE(decoder.has_value());
            } else if (output == MethodOutput::Boxes || output == MethodOutput::Points) {
                ASSERT_FALSE(decoder.has_value());
                EXPECT_EQ(decoder.error().kind(), ErrorKind::NotAudioModel);
            }
        }
    }
}

std::vector<WindowSpan> spans(std::size_t n) {
    std::vector<WindowSpan> s;
    for (std::size_t i = 0; i < n; ++i) s.push_back({static_cast<float>(i), static_cast<float>(i) + 3.0f});
    return s;
}

// Each window is read from its own scores, and logits far from zero give probabilities, not NaN.
TEST(SoundDecoding, EachWindowIsDecodedFromItsOwnScores) {
    const LabelList labels{"a", "b", "c"};
    std::vector<AudioSegment> segments;
    sigmoid_scores_decoder()->decode({{-200.0f, 0.0f, 200.0f}, {3, 1}, 1}, spans(3), 0.5f, labels, segments);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].start_time_s, 1.0f);
    EXPECT_EQ(segments[0].confidence, 0.5f);
    EXPECT_EQ(segments[1].confidence, 1.0f);
    EXPECT_EQ(segments[1].classes[0].label, "a");

    const auto softmax = softmax_classes_decoder({{"embedding", true, {-1, 8}}, {"label", true, {-1, 3}}});
    EXPECT_EQ(softmax->output(), 1u);
    ASSERT_TRUE(softmax->learn({{0.0f, 0.0f, 0.0f}, {1, 3}, 2}, labels).has_value());
    segments.clear();
    softmax->decode({{1000.0f, 999.0f, 0.0f, 0.0f, 0.0f, 5.0f}, {2, 3}, 2}, spans(2), 0.0f, labels, segments);
    ASSERT_EQ(segments.size(), 2u);
    const std::vector<AudioClass>& loud = segments[0].classes;
    ASSERT_EQ(loud.size(), 3u);
    EXPECT_EQ(loud[0].class_idx, 0u);
    EXPECT_NEAR(loud[0].probability, 0.7310586f, 1e-6f);
    EXPECT_NEAR(loud[1].probability, 0.2689414f, 1e-6f);
    EXPECT_EQ(loud[2].probability, 0.0f);
    EXPECT_EQ(segments[0].confidence, loud[0].probability);
    const std::vector<AudioClass>& second = segments[1].classes;
    EXPECT_EQ(second[0].class_idx, 2u);
    EXPECT_EQ(second[0].label, "c");
    EXPECT_EQ(second[1].class_idx, 0u);  // equal scores: lower index first
    EXPECT_EQ(segments[1].start_time_s, 1.0f);
}

// A detector's run ends once its output is there, its logits checked after; a classifier's run
// ends once its logits are checked: a batch of the wrong size logs the first run, not the second.
TEST(SoundDecoding, TheRunEndsBeforeADetectorsChecksAndAfterAClassifiers) {
    int ran = 0;
    const auto count = [&] { ++ran; };
    const SoundScores two{{0.0f, 0.0f}, {2, 1}, 1};
    testing::expect_error(
        sigmoid_scores_decoder()->check(two, 3, count), ErrorKind::OnnxRuntime,
        "ONNX Runtime error: Audio model returned 2 logits for batch of 3 segments; expected exactly 3");
    EXPECT_EQ(ran, 1);

    const auto softmax = softmax_classes_decoder({});
    ASSERT_TRUE(softmax->learn({{0.0f, 0.0f}, {1, 2}, 1}, {}).has_value());
    testing::expect_error(softmax->check(two, 3, count), ErrorKind::OnnxRuntime,
                          "ONNX Runtime error: audio classifier returned 2 elements (shape [2, 1]) for batch of 3 "
                          "segments × 2 classes; expected exactly 6");
    EXPECT_EQ(ran, 1);
    ASSERT_TRUE(softmax->check({{0.0f, 0.0f, 0.0f, 0.0f}, {2, 2}, 1}, 2, count).has_value());
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace velmora
