// The layers of an audio review picture: the recording's mel spectrogram in grey, detection
// confidence painted over it as vertical bands, a strip of the analysis windows, and the merged
// stretches of high confidence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/image_codec.hpp"
#include "velmora/manifest.hpp"
#include "velmora/records.hpp"

namespace velmora::audio_render {

using Image = image_codec::RgbaImage;

struct Colour {
    std::uint8_t r, g, b;
};

// The inferno colour map through its anchors at quarter steps; v is clamped to [0, 1], NaN gives
// the last anchor.
Colour inferno_color(float v);

// The mel spectrogram of the whole recording, n_frames wide and n_mels high, low bands at the
// bottom, grey = 255 x clamp((dB + top_db) / top_db, 0, 1)^0.7.
Result<Image> spectrogram_image(const std::filesystem::path& path, const AudioConfig& config);

// The same picture of `count` samples already at the configuration's rate (a stretch of a recording).
Result<Image> spectrogram_of(const float* samples, std::size_t count, const AudioConfig& config);

// A stretch of the timeline with a confidence: a stride bin, a merged range, or a window.
struct Span {
    float start_s = 0, end_s = 0, confidence = 0;
};

// The mean confidence of the segments over each bin of one stride; empty for absurd inputs
// (more than 1,000,000 bins among them).
std::vector<Span> stride_bin_scores(const std::vector<AudioSegment>& segments, float duration_s, float stride_s);

// Bins of mean confidence at least 0.9, merged across gaps of up to one missing bin.
std::vector<Span> detection_ranges(const std::vector<AudioSegment>& segments, float duration_s, float stride_s);

struct OverlayStyle {
    bool logistic = false;
    float exponent = 1.0f;                    // power curve
    float midpoint = 0.5f, steepness = 1.0f;  // logistic curve
    bool fixed_radius = true;
    std::uint32_t radius = 0;
    std::uint32_t passes = 0;
    float alpha_gamma = 1.0f;
    float threshold = 0.0f;
    std::uint8_t alpha_min = 0, alpha_max = 200;

    static OverlayStyle segments() { return {}; }
    static OverlayStyle smooth() {
        OverlayStyle s;
        s.fixed_radius = false;
        s.passes = 3;
        return s;
    }
};

Image paint_confidence_overlay(Image image, const std::vector<Span>& bins, float duration_s, const OverlayStyle& style);
Image draw_window_strip(const Image& image, const std::vector<AudioSegment>& segments, float duration_s,
                        std::uint32_t lanes);
Image draw_ranges(Image image, const std::vector<Span>& ranges, float duration_s);

// Lanes of the window strip: ceil(window / stride) capped at 128, or 1.
std::uint32_t window_lanes(float window_s, float stride_s);

}  // namespace velmora::audio_render
