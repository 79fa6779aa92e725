#include "vision/resize.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace velmora {
namespace {

// Filter taps of one output position along one axis.
struct Taps {
    std::vector<std::uint32_t> first;  // first source index
    std::vector<std::uint32_t> count;  // number of taps
    std::vector<float> weights;        // `stride` per output position, zero-padded
    std::uint32_t stride = 0;
};

double triangle(double x) {
    x = std::fabs(x);
    return x < 1.0 ? 1.0 - x : 0.0;
}

// The support widens by the reduction factor; weights are normalised to sum to one. The centre and
// window bounds follow Pillow's arithmetic so the same source pixels take part with the same weights.
void compute_taps(std::uint32_t in_size, std::uint32_t out_size, Taps& taps) {
    const double scale = static_cast<double>(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = 1.0 * filter_scale;
    const std::uint32_t stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
    taps.stride = stride;
    taps.first.assign(out_size, 0);
    taps.count.assign(out_size, 0);
    taps.weights.assign(static_cast<std::size_t>(out_size) * stride + 8, 0.0f);
    std::vector<double> w(stride);
    for (std::uint32_t o = 0; o < out_size; ++o) {
        const double center = (o + 0.5) * scale;
        const double inverse = 1.0 / filter_scale;
        int lo = static_cast<int>(center - support + 0.5);
        if (lo < 0) lo = 0;
        int hi = static_cast<int>(center + support + 0.5);
        if (hi > static_cast<int>(in_size)) hi = static_cast<int>(in_size);
        const int n = std::min<int>(hi - lo, static_cast<int>(stride));
        double total = 0.0;
        for (int k = 0; k < n; ++k) {
            w[k] = triangle((k + lo - center + 0.5) * inverse);
            total += w[k];
        }
        for (int k = 0; k < n; ++k)
            taps.weights[static_cast<std::size_t>(o) * stride + k] = static_cast<float>(total != 0.0 ? w[k] / total : 0.0);
        taps.first[o] = static_cast<std::uint32_t>(lo);
        taps.count[o] = static_cast<std::uint32_t>(std::max(n, 0));
    }
}

inline std::uint8_t to_u8(float v) {
    v = std::floor(v + 0.5f);
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// Per-thread scratch: coefficient tables (cached by geometry), a float row, the intermediate picture.
struct Scratch {
    std::uint32_t h_in = 0, h_out = 0, v_in = 0, v_out = 0;
    Taps horizontal, vertical;
    std::vector<float> row;              // one source row as RGBX floats
    std::vector<std::uint8_t> between;   // horizontally resized rows
};
thread_local Scratch t_scratch;

// ---- horizontal pass -----------------------------------------------------------------------------

void expand_row_scalar(const std::uint8_t* src, std::uint32_t width, float* out) {
    for (std::uint32_t x = 0; x < width; ++x) {
        out[4 * x] = src[3 * x];
        out[4 * x + 1] = src[3 * x + 1];
        out[4 * x + 2] = src[3 * x + 2];
        out[4 * x + 3] = 0.0f;
    }
}

void horizontal_row_scalar(const float* row, const Taps& taps, std::uint32_t out_width, std::uint8_t* out) {
    for (std::uint32_t o = 0; o < out_width; ++o) {
        const float* w = &taps.weights[static_cast<std::size_t>(o) * taps.stride];
        const float* p = row + 4 * taps.first[o];
        float r = 0, g = 0, b = 0;
        for (std::uint32_t k = 0; k < taps.count[o]; ++k) {
            r += w[k] * p[4 * k];
            g += w[k] * p[4 * k + 1];
            b += w[k] * p[4 * k + 2];
        }
        out[3 * o] = to_u8(r);
        out[3 * o + 1] = to_u8(g);
        out[3 * o + 2] = to_u8(b);
    }
}

__attribute__((target("avx2,fma"))) void expand_row_avx2(const std::uint8_t* src, std::uint32_t width, float* out) {
    std::uint32_t x = 0;
    // Four RGB pixels (12 bytes) per step, read as 16 bytes: the read stays inside the row.
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    for (; x + 6 <= width; x += 4) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x));
        __m128i rgbx = _mm_shuffle_epi8(bytes, spread);
        __m256 lo = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(rgbx));
        __m256 hi = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(rgbx, 8)));
        _mm256_storeu_ps(out + 4 * x, lo);
        _mm256_storeu_ps(out + 4 * x + 8, hi);
    }
    expand_row_scalar(src + 3 * x, width - x, out + 4 * x);
}

__attribute__((target("avx2,fma"))) void horizontal_row_avx2(const float* row, const Taps& taps,
                                                              std::uint32_t out_width, std::uint8_t* out) {
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 zero = _mm_setzero_ps();
    const __m128 top = _mm_set1_ps(255.0f);
    for (std::uint32_t o = 0; o < out_width; ++o) {
        const float* w = &taps.weights[static_cast<std::size_t>(o) * taps.stride];
        const float* p = row + 4 * taps.first[o];
        const std::uint32_t n = taps.count[o];
        __m256 acc = _mm256_setzero_ps();
        std::uint32_t k = 0;
        // Two taps per step: pixels k and k+1 in the two lanes, each with its own weight.
        for (; k + 2 <= n; k += 2) {
            __m256 weights = _mm256_setr_m128(_mm_set1_ps(w[k]), _mm_set1_ps(w[k + 1]));
            acc = _mm256_fmadd_ps(weights, _mm256_loadu_ps(p + 4 * k), acc);
        }
        __m128 sum = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
        if (k < n) sum = _mm_fmadd_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(p + 4 * k), sum);
        sum = _mm_min_ps(_mm_max_ps(_mm_floor_ps(_mm_add_ps(sum, half)), zero), top);
        const __m128i v = _mm_cvtps_epi32(sum);
        out[3 * o] = static_cast<std::uint8_t>(_mm_extract_epi32(v, 0));
        out[3 * o + 1] = static_cast<std::uint8_t>(_mm_extract_epi32(v, 1));
        out[3 * o + 2] = static_cast<std::uint8_t>(_mm_extract_epi32(v, 2));
    }
}

// ---- vertical pass -------------------------------------------------------------------------------

void vertical_row_scalar(const std::uint8_t* const* rows, const float* w, std::uint32_t n, std::size_t bytes,
                         std::uint8_t* out) {
    for (std::size_t i = 0; i < bytes; ++i) {
        float acc = 0;
        for (std::uint32_t k = 0; k < n; ++k) acc += w[k] * rows[k][i];
        out[i] = to_u8(acc);
    }
}

__attribute__((target("avx2,fma"))) void vertical_row_avx2(const std::uint8_t* const* rows, const float* w,
                                                            std::uint32_t n, std::size_t bytes, std::uint8_t* out) {
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 top = _mm256_set1_ps(255.0f);
    std::size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        for (std::uint32_t k = 0; k < n; ++k) {
            const __m256 weight = _mm256_set1_ps(w[k]);
            const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
            a0 = _mm256_fmadd_ps(weight, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(px)), a0);
            a1 = _mm256_fmadd_ps(weight, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(px, 8))), a1);
        }
        a0 = _mm256_min_ps(_mm256_max_ps(_mm256_floor_ps(_mm256_add_ps(a0, half)), zero), top);
        a1 = _mm256_min_ps(_mm256_max_ps(_mm256_floor_ps(_mm256_add_ps(a1, half)), zero), top);
        const __m256i i0 = _mm256_cvtps_epi32(a0), i1 = _mm256_cvtps_epi32(a1);
        // Pack 16 int32 lanes down to 16 bytes, keeping their order.
        __m256i words = _mm256_packus_epi32(i0, i1);                 // lanes interleaved by 128-bit halves
        words = _mm256_permute4x64_epi64(words, 0xD8);
        const __m128i bytes16 = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes16);
    }
    if (i < bytes) {
        const std::uint8_t* tail_rows[64];
        const std::uint32_t m = std::min<std::uint32_t>(n, 64);
        for (std::uint32_t k = 0; k < m; ++k) tail_rows[k] = rows[k] + i;
        if (m == n) vertical_row_scalar(tail_rows, w, n, bytes - i, out + i);
        else {
            for (; i < bytes; ++i) {
                float acc = 0;
                for (std::uint32_t k = 0; k < n; ++k) acc += w[k] * rows[k][i];
                out[i] = to_u8(acc);
            }
        }
    }
}

bool has_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported;
}

void horizontal_pass(const RgbView& src, std::uint32_t row_begin, std::uint32_t row_end, const Taps& taps,
                     std::uint32_t out_width, std::uint8_t* out, std::size_t out_stride, std::vector<float>& row) {
    row.resize(static_cast<std::size_t>(src.width) * 4 + 8);
    const bool avx2 = has_avx2();
    for (std::uint32_t y = row_begin; y < row_end; ++y) {
        const std::uint8_t* in = src.data + y * src.stride;
        std::uint8_t* dst = out + (y - row_begin) * out_stride;
        if (avx2) {
            expand_row_avx2(in, src.width, row.data());
            horizontal_row_avx2(row.data(), taps, out_width, dst);
        } else {
            expand_row_scalar(in, src.width, row.data());
            horizontal_row_scalar(row.data(), taps, out_width, dst);
        }
    }
}

void vertical_pass(const std::uint8_t* in, std::size_t in_stride, std::uint32_t row_offset, const Taps& taps,
                   std::uint32_t out_height, std::size_t row_bytes, std::uint8_t* out) {
    std::vector<const std::uint8_t*> rows(taps.stride);
    const bool avx2 = has_avx2();
    for (std::uint32_t o = 0; o < out_height; ++o) {
        const std::uint32_t n = taps.count[o];
        for (std::uint32_t k = 0; k < n; ++k) rows[k] = in + (taps.first[o] + k - row_offset) * in_stride;
        const float* w = &taps.weights[static_cast<std::size_t>(o) * taps.stride];
        std::uint8_t* dst = out + o * row_bytes;
        if (avx2) vertical_row_avx2(rows.data(), w, n, row_bytes, dst);
        else vertical_row_scalar(rows.data(), w, n, row_bytes, dst);
    }
}

}  // namespace

void resize_bilinear(const RgbView& src, std::uint8_t* dst, std::uint32_t dst_width, std::uint32_t dst_height) {
    Scratch& s = t_scratch;
    const bool need_h = dst_width != src.width;
    const bool need_v = dst_height != src.height;
    const std::size_t dst_row_bytes = static_cast<std::size_t>(dst_width) * 3;

    if (!need_h && !need_v) {
        for (std::uint32_t y = 0; y < src.height; ++y)
            std::memcpy(dst + y * dst_row_bytes, src.data + y * src.stride, dst_row_bytes);
        return;
    }
    if (need_h && (s.h_in != src.width || s.h_out != dst_width)) {
        compute_taps(src.width, dst_width, s.horizontal);
        s.h_in = src.width, s.h_out = dst_width;
    }
    if (need_v && (s.v_in != src.height || s.v_out != dst_height)) {
        compute_taps(src.height, dst_height, s.vertical);
        s.v_in = src.height, s.v_out = dst_height;
    }
    if (!need_v) {
        horizontal_pass(src, 0, src.height, s.horizontal, dst_width, dst, dst_row_bytes, s.row);
        return;
    }
    // Only the source rows that the vertical taps reach are resized horizontally.
    const std::uint32_t first_row = s.vertical.first[0];
    const std::uint32_t last_row = s.vertical.first[dst_height - 1] + s.vertical.count[dst_height - 1];
    if (!need_h) {
        vertical_pass(src.data, src.stride, 0, s.vertical, dst_height, dst_row_bytes, dst);
        return;
    }
    s.between.resize(static_cast<std::size_t>(last_row - first_row) * dst_row_bytes + 64);
    horizontal_pass(src, first_row, last_row, s.horizontal, dst_width, s.between.data(), dst_row_bytes, s.row);
    vertical_pass(s.between.data(), dst_row_bytes, first_row, s.vertical, dst_height, dst_row_bytes, dst);
}

}  // namespace velmora
