/*
 * Checks which model ids and relative paths are accepted, and the text form of the pre- and
 * postprocessing settings. Ids and paths share the rules against absolute paths and parent
 * components, but only ids must also be free of separators. Both slash and backslash count as
 * separators on every platform, and the rejected text is quoted unchanged in the message.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/catalog.hpp"
#include "velmora/manifest.hpp"

namespace velmora {
namespace {

using testing::expect_error;

TEST(ModelId, RulesApplyInOrder) {
    // An id can break several rules, and the first one decides the message: absolute, then parent
    // component, then separator. So '/../x' is reported as absolute, and '../x' as traversal
    // although it also holds a slash.
    const std::pair<std::string, std::string> rejected[] = {
        {"../x", "model_id: parent directory traversal not allowed: '../x'"},
        {"a/..", "model_id: parent directory traversal not allowed: 'a/..'"},
        {"a/b", "model_id: path separators not allowed: 'a/b'"},
        {"a\\b", "model_id: path separators not allowed: 'a\\b'"},
        {"/x", "model_id: absolute path not allowed: '/x'"},
        {"\\x", "model_id: absolute path not allowed: '\\x'"},
        {"/../x", "model_id: absolute path not allowed: '/../x'"},
        {"C:\\x", "model_id: absolute path not allowed: 'C:\\x'"},
        {"..", "model_id: parent directory traversal not allowed: '..'"},
    };
    for (const auto& [id, message] : rejected)
        expect_error(check_model_id(id), ErrorKind::PathRejected,
                     "Path traversal or absolute path rejected: " + message);
    // Two dots matter only as a whole component, so "..x" passes. "C:x" passes too, since a drive
    // letter counts as absolute only with a separator after it.
    for (const char* id : {"..x", "x..", "", "yolo-a", ".", "C:x"}) EXPECT_TRUE(check_model_id(id).has_value()) << id;
}

TEST(RelativePath, AbsoluteAndParentComponentsAreRejected) {
    expect_error(check_relative_path("/m.onnx", "model file"), ErrorKind::PathRejected,
                 "Path traversal or absolute path rejected: model file: absolute path not allowed: '/m.onnx'");
    expect_error(check_relative_path("a\\..\\m", "label file"), ErrorKind::PathRejected,
                 "Path traversal or absolute path rejected: label file: parent directory traversal not allowed: "
                 "'a\\..\\m'");
    // Empty text, "." components and doubled slashes are all accepted in a relative path.
    for (const char* ok : {"", "sub/./m.onnx", "a//b", "...", "x..y/z"})
        EXPECT_TRUE(check_relative_path(ok, "model file").has_value()) << ok;
}

TEST(ManifestText, DebugFormsOfTheEnumerations) {
    Postprocessing megadet;
    megadet.method = Postprocessing::Method::MegadetV5a;
    megadet.iou_threshold = 0.45f;
    EXPECT_EQ(debug_text(megadet), "MegadetV5a { iou_threshold: 0.45 }");
    Postprocessing sigmoid;
    sigmoid.method = Postprocessing::Method::Sigmoid;
    sigmoid.confidence_threshold = 1.0f;
    EXPECT_EQ(debug_text(sigmoid), "Sigmoid { confidence_threshold: 1.0 }");
    Postprocessing heatmap;
    heatmap.method = Postprocessing::Method::HeatmapPeaks;
    heatmap.peak_threshold = 1e-5f;
    heatmap.adaptive = true;
    heatmap.point_to_box_half_size = 8;
    EXPECT_EQ(debug_text(heatmap), "HeatmapPeaks { peak_threshold: 1e-5, adaptive: true, point_to_box_half_size: 8 }");
    // A default-constructed value selects YoloE2e, which prints no fields.
    EXPECT_EQ(debug_text(Postprocessing{}), "YoloE2e");

    Preprocessing mel;
    mel.method = Preprocessing::Method::MelSpectrogram;
    // The values are positional, in the same order as the fields of the expected text below.
    mel.audio = {16000, 1024, 320, 128, 0.0f, 8000.0f, 80.0f, "hann_symmetric", "slaney", "slaney"};
    EXPECT_EQ(debug_text(mel),
              "MelSpectrogram { sample_rate: 16000, n_fft: 1024, hop_length: 320, n_mels: 128, fmin: 0.0, fmax: "
              "8000.0, top_db: 80.0, window: \"hann_symmetric\", mel_scale: \"slaney\", filter_norm: \"slaney\" }");
    Preprocessing raw;
    raw.method = Preprocessing::Method::RawAudio;
    raw.sample_rate = 32000;
    raw.window_samples = 160000;
    EXPECT_EQ(debug_text(raw), "RawAudio { sample_rate: 32000, window_samples: 160000 }");
    // The sample rate and window set above are still there, yet they are not printed: the method
    // alone decides which fields appear.
    raw.method = Preprocessing::Method::Resize;
    EXPECT_EQ(debug_text(raw), "Resize");
}

}  // namespace
}  // namespace velmora
