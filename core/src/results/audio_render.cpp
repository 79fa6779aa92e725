/*
 * Turns audio into an RGBA spectrogram and paints detector results over it. Samples become mel
 * bands and then grey pixels, one column per frame. Segment confidences are averaged into
 * stride-wide bins, which either tint the columns or are merged into marked ranges. The drawing
 * steps share one time scale: seconds divided by the duration, times the image width, so they must
 * be given the same duration to line up. Spans with non-finite values or no length are skipped,
 * and an unusable duration leaves the picture without marks.
 */
#include "results/audio_render.hpp"

#include <algorithm>
#include <cmath>

#include "audio/log_mel.hpp"

namespace velmora::audio_render {
namespace {

// Bounds the two per-bin arrays, and stays well inside the range where a float holds whole numbers
// exactly, which the bin arithmetic relies on.
constexpr std::uint64_t kMaxBins = 1'000'000;

// The cast drops the fraction, so callers that want the nearest value round first.
std::uint8_t channel(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// Four bytes per pixel, rows from the top. The 64-bit coordinates keep y * width from wrapping;
// there is no bounds check, so x and y must already lie inside the image.
std::uint8_t* pixel(Image& image, std::uint64_t x, std::uint64_t y) {
    return image.pixels.data() + (y * image.width + x) * 4;
}

// round(fraction x W) clamped to [0, W].
std::int64_t column_of(float seconds, float duration_s, std::uint32_t width) {
    // For example, 2.5 s of 10 s at width 200 gives column 50. The result may equal the width: it
    // serves as an exclusive end, and must be lowered before it is used as a pixel index.
    const float x = std::round(seconds / duration_s * static_cast<float>(width));
    // Written as a negation so that NaN also ends up at 0 instead of reaching the integer cast.
    if (!(x > 0.0f)) return 0;
    return x >= static_cast<float>(width) ? width : static_cast<std::int64_t>(x);
}

bool finite_span(float start, float end, float confidence) {
    return std::isfinite(start) && std::isfinite(end) && start < end && std::isfinite(confidence);
}

// Mixes c over the pixel with weight alpha and truncates: 100 under 255 at alpha 0.5 is 177.5,
// stored as 177.
void blend(std::uint8_t* p, Colour c, float alpha) {
    p[0] = channel(static_cast<float>(p[0]) * (1.0f - alpha) + static_cast<float>(c.r) * alpha);
    p[1] = channel(static_cast<float>(p[1]) * (1.0f - alpha) + static_cast<float>(c.g) * alpha);
    p[2] = channel(static_cast<float>(p[2]) * (1.0f - alpha) + static_cast<float>(c.b) * alpha);
    p[3] = 255;
}

}  // namespace

// Interpolates between five anchors spaced 0.25 apart. For v = 0.375 the position is 1.5, halfway
// between anchors 1 and 2, which gives (138, 36, 97).
Colour inferno_color(float v) {
    static const Colour anchors[5] = {{0, 0, 4}, {87, 16, 110}, {188, 55, 84}, {249, 142, 9}, {252, 255, 164}};
    // Must come before the clamp, which lets NaN through to the integer cast below.
    if (std::isnan(v)) return anchors[4];
    v = std::clamp(v, 0.0f, 1.0f);
    const float position = v * 4.0f;
    // Capped at 3 so that v = 1 uses the last pair with t = 1, rather than reading past the table.
    const int i = std::min(3, static_cast<int>(std::floor(position)));
    const float t = position - static_cast<float>(i);
    const Colour a = anchors[i], b = anchors[i + 1];
    auto mix = [t](std::uint8_t x, std::uint8_t y) {
        return channel(std::round(static_cast<float>(x) + (static_cast<float>(y) - static_cast<float>(x)) * t));
    };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

Result<Image> spectrogram_image(const std::filesystem::path& path, const AudioConfig& config) {
    VELMORA_ASSIGN_OR_RETURN(LoadedAudio audio, load_audio_with_config(AudioSource::from_path(path), config));
    return spectrogram_of(audio.samples.data(), audio.samples.size(), config);
}

Result<Image> spectrogram_of(const float* samples, std::size_t count, const AudioConfig& config) {
    VELMORA_ASSIGN_OR_RETURN(MelFilterbank bank, build_mel_filterbank(config));
    VELMORA_ASSIGN_OR_RETURN(MelTensor mel, mel_spectrogram(samples, count, config, bank));
    Image image;
    image.width = static_cast<std::uint32_t>(mel.n_frames);
    image.height = mel.n_mels;
    // Sets alpha to opaque here, as the loop writes only the three colour bytes.
    image.pixels.assign(static_cast<std::size_t>(image.width) * image.height * 4, 255);
    // The floor keeps the division below away from zero.
    const float top = config.top_db > 0.001f ? config.top_db : 0.001f;
    for (std::uint32_t m = 0; m < mel.n_mels; ++m) {
        const float* band = mel.values.data() + static_cast<std::size_t>(m) * mel.n_frames;
        // Band 0 goes to the bottom row.
        const std::uint32_t row = mel.n_mels - 1 - m;
        for (std::uint32_t t = 0; t < image.width; ++t) {
            // Maps -top to 0 and 0 to 1, then lifts the mid-tones: with top = 80, a value of -40
            // is 0.5, raised to about 0.616, grey 157.
            const float level = std::pow(std::clamp((band[t] + top) / top, 0.0f, 1.0f), 0.7f);
            const std::uint8_t g = channel(std::round(255.0f * level));
            std::uint8_t* p = pixel(image, t, row);
            p[0] = p[1] = p[2] = g;
        }
    }
    return image;
}

// Each bin gets the mean confidence of the segments touching it, however small the overlap. Bins
// without a segment are left out, so the result can have gaps.
std::vector<Span> stride_bin_scores(const std::vector<AudioSegment>& segments, float duration_s, float stride_s) {
    if (segments.empty() || !std::isfinite(duration_s) || !(duration_s > 0.0f) || !std::isfinite(stride_s) ||
        !(stride_s > 0.0f))
        return {};
    // A partial last bin counts: 10 s at stride 4 makes 3 bins, the last clipped to 8-10 s.
    const float bins = std::ceil(duration_s / stride_s);
    if (!std::isfinite(bins) || bins < 1.0f || bins > static_cast<float>(kMaxBins)) return {};
    const std::uint64_t n = static_cast<std::uint64_t>(bins);
    std::vector<float> sum(n, 0.0f);
    std::vector<std::uint32_t> count(n, 0);
    for (const AudioSegment& s : segments) {
        if (!finite_span(s.start_time_s, s.end_time_s, s.confidence)) continue;
        // With stride 4, a segment from 3 s to 5 s covers bins 0 and 1; one ending exactly at 8 s
        // does not reach bin 2.
        const float first = std::max(0.0f, std::floor(s.start_time_s / stride_s));
        const float last = std::min(static_cast<float>(n), std::ceil(s.end_time_s / stride_s));
        for (std::uint64_t k = static_cast<std::uint64_t>(first); static_cast<float>(k) < last; ++k) {
            sum[k] += s.confidence;
            ++count[k];
        }
    }
    std::vector<Span> out;
    for (std::uint64_t k = 0; k < n; ++k)
        if (count[k] > 0)
            out.push_back({static_cast<float>(k) * stride_s, std::min(duration_s, static_cast<float>(k + 1) * stride_s),
                           sum[k] / static_cast<float>(count[k])});
    return out;
}

std::vector<Span> detection_ranges(const std::vector<AudioSegment>& segments, float duration_s, float stride_s) {
    std::vector<Span> ranges;
    for (const Span& bin : stride_bin_scores(segments, duration_s, stride_s)) {
        if (!(bin.confidence >= 0.9f)) continue;
        // Bridges a gap of up to one missing bin. At stride 2, bins 0-2 and 4-6 join as 0-6, while
        // 0-2 and 6-8 stay apart. The 0.001 absorbs float rounding.
        if (!ranges.empty() && bin.start_s - ranges.back().end_s < stride_s + 0.001f) {
            ranges.back().end_s = std::max(ranges.back().end_s, bin.end_s);
            // A merged range reports its best bin, not an average.
            ranges.back().confidence = std::max(ranges.back().confidence, bin.confidence);
        } else {
            ranges.push_back(bin);
        }
    }
    return ranges;
}

// Works on one value per column: highest bin confidence, then curve, then blur, then colour and
// opacity. A style with unusable numbers returns the image unchanged.
Image paint_confidence_overlay(Image image, const std::vector<Span>& bins, float duration_s, const OverlayStyle& s) {
    const std::uint32_t W = image.width, H = image.height;
    if (W == 0 || H == 0 || !std::isfinite(duration_s) || !(duration_s > 0.0f) || s.alpha_max < s.alpha_min)
        return image;
    const bool curve_ok = s.logistic ? std::isfinite(s.midpoint) && std::isfinite(s.steepness) && s.steepness > 0.0f
                                     : std::isfinite(s.exponent) && s.exponent > 0.0f;
    if (!(s.threshold >= 0.0f && s.threshold <= 1.0f) || !(std::isfinite(s.alpha_gamma) && s.alpha_gamma > 0.0f) ||
        !curve_ok)
        return image;
    std::vector<float> v(W, 0.0f);
    for (const Span& bin : bins) {
        if (!finite_span(bin.start_s, bin.end_s, bin.confidence) || bin.confidence < s.threshold) continue;
        const std::int64_t x0 = column_of(bin.start_s, duration_s, W), x1 = column_of(bin.end_s, duration_s, W);
        for (std::int64_t x = x0; x < x1; ++x) v[x] = std::max(v[x], bin.confidence);
    }
    // Uncovered columns pass through too. The power curve keeps them at 0, but a logistic with
    // midpoint 0.5 and steepness 4 lifts them to about 0.12, enough to be tinted.
    for (float& x : v)
        x = s.logistic ? 1.0f / (std::exp(-(x - s.midpoint) * s.steepness) + 1.0f) : std::pow(x, s.exponent);
    // Width 1000 gives radius 20; below 50 columns the derived radius is 0 and the blur is
    // skipped.
    const std::uint32_t r = s.fixed_radius ? s.radius : W / 50;
    if (r != 0 && s.passes != 0) {
        // A second buffer, because each average needs its neighbours' values from before this
        // pass.
        std::vector<float> next(W);
        for (std::uint32_t pass = 0; pass < s.passes; ++pass) {
            for (std::uint32_t i = 0; i < W; ++i) {
                // The window is cut off at the borders and the sum divided by the columns actually
                // used, so the edges do not fade.
                const std::uint32_t lo = i > r ? i - r : 0, hi = std::min(W - 1, i + r);
                float sum = 0.0f;
                for (std::uint32_t k = lo; k <= hi; ++k) sum += v[k];
                next[i] = sum / static_cast<float>(hi - lo + 1);
            }
            v.swap(next);
        }
    }
    const float span = static_cast<float>(s.alpha_max - s.alpha_min);
    for (std::uint32_t x = 0; x < W; ++x) {
        if (!(v[x] >= 0.01f)) continue;
        // With alpha_min 40, alpha_max 200 and gamma 1, a value of 0.5 gives 120 / 255, about
        // 0.47.
        const float a = std::clamp((std::pow(v[x], s.alpha_gamma) * span + s.alpha_min) / 255.0f, 0.0f, 1.0f);
        const Colour c = inferno_color(v[x]);
        for (std::uint32_t y = 0; y < H; ++y) {
            std::uint8_t* p = pixel(image, x, y);
            p[0] = channel(a * c.r + (1.0f - a) * p[0]);
            p[1] = channel(a * c.g + (1.0f - a) * p[1]);
            p[2] = channel(a * c.b + (1.0f - a) * p[2]);
            p[3] = 255;
        }
    }
    return image;
}

// The window length in strides, rounded up: 5 s windows every 2 s need 3 lanes. Unusable input
// gives 1, and the cap is applied before the cast.
std::uint32_t window_lanes(float window_s, float stride_s) {
    if (!std::isfinite(window_s) || !(window_s > 0.0f) || !std::isfinite(stride_s) || !(stride_s > 0.0f)) return 1;
    const float q = window_s / stride_s;
    if (!std::isfinite(q) || !(q > 1.0f)) return 1;
    return static_cast<std::uint32_t>(std::min(std::ceil(q), 128.0f));
}

Image draw_window_strip(const Image& image, const std::vector<AudioSegment>& segments, float duration_s,
                        std::uint32_t lanes) {
    const std::uint32_t W = image.width, H = image.height;
    if (W == 0 || H == 0) return image;
    lanes = std::max(lanes, 1u);
    Image out;
    out.width = W;
    // One separator row, then two-row lanes with two-row gaps: 3 lanes add 11 rows.
    out.height = H + 1 + lanes * 2 + (lanes - 1) * 2;
    out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
    for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    // Equal widths make the rows line up, so one flat copy places the picture at the top.
    std::copy(image.pixels.begin(), image.pixels.end(), out.pixels.begin());
    if (!std::isfinite(duration_s) || !(duration_s > 0.0f)) return out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const AudioSegment& s = segments[i];
        if (!finite_span(s.start_time_s, s.end_time_s, s.confidence)) continue;
        // The lane follows the index in the list, so skipped segments still use up their turn. The
        // pitch of 4 is a lane plus its gap and must match the height above.
        const std::uint32_t y0 = H + 1 + static_cast<std::uint32_t>(i % lanes) * 4;
        const Colour c = inferno_color(std::clamp(s.confidence, 0.0f, 1.0f));
        const std::int64_t x0 = column_of(s.start_time_s, duration_s, W), x1 = column_of(s.end_time_s, duration_s, W);
        for (std::uint32_t y = y0; y < std::min(y0 + 2, out.height); ++y)
            for (std::int64_t x = x0; x < x1; ++x) {
                std::uint8_t* p = pixel(out, static_cast<std::uint64_t>(x), y);
                p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
            }
    }
    return out;
}

Image draw_ranges(Image image, const std::vector<Span>& ranges, float duration_s) {
    const std::uint32_t W = image.width, H = image.height;
    if (W == 0 || H == 0 || ranges.empty() || !std::isfinite(duration_s) || !(duration_s > 0.0f)) return image;
    const Colour cyan{0, 255, 255};
    const float edge_alpha = 220.0f / 255.0f;
    for (const Span& range : ranges) {
        if (!finite_span(range.start_s, range.end_s, range.confidence)) continue;
        const std::int64_t x0 = column_of(range.start_s, duration_s, W), x1 = column_of(range.end_s, duration_s, W);
        for (std::int64_t edge : {x0, x1}) {
            // An edge at the very end maps to W, one past the last column, so it is pulled back
            // inside.
            const std::int64_t centre = std::min<std::int64_t>(W - 1, edge);
            for (std::int64_t x = std::max<std::int64_t>(0, centre - 1); x <= std::min<std::int64_t>(W - 1, centre + 1);
                 ++x)
                for (std::uint32_t y = 0; y < H; ++y) blend(pixel(image, x, y), cyan, edge_alpha);
        }
        if (x0 != x1) {
            // The bar along the bottom six rows, or fewer in a lower image, fades with confidence:
            // 0.5 gives about 0.43.
            const float alpha = std::min(1.0f, std::clamp(range.confidence, 0.0f, 1.0f) * edge_alpha);
            for (std::int64_t x = std::min(x0, x1); x < std::max(x0, x1); ++x)
                for (std::uint32_t y = H - std::min(H, 6u); y < H; ++y) blend(pixel(image, x, y), cyan, alpha);
        }
    }
    return image;
}

}  // namespace velmora::audio_render
