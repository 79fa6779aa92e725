#include "vision/resize.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define VELMORA_RESIZE_AVX2 1
#include <immintrin.h>
#elif defined(__aarch64__)
#define VELMORA_RESIZE_NEON 1
#include <arm_neon.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/cpu_features.hpp"
#include "velmora/log.hpp"

namespace velmora {
namespace {

// Fixed-point precision of the weights: 32 bits less 8 for the pixel value and 2 for headroom,
// as Pillow uses for 8-bit pictures, so sums and rounding are the same integer operations.
constexpr int kPrecisionBits = 22;
constexpr std::int32_t kHalf = 1 << (kPrecisionBits - 1);

// Storage on 64-byte boundaries: the AVX2 pass reads the split weights 32 bytes at a time, and
// with the 16-byte alignment of plain new[] half of those loads straddle two cache lines, which
// cost up to a third of a 12 MP resize depending on where the heap happened to put them.
template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{64})); }
    void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{64}); }
    bool operator==(const CacheLineAllocator&) const { return true; }
};

// Filter taps of one output position along one axis.
struct Taps {
    std::vector<std::uint32_t> first;   // first source index
    std::vector<std::uint32_t> count;   // number of taps
    std::vector<std::int32_t> weights;  // `stride` per output position, zero-padded
    // The weights split as w = high * 2^11 + low, both < 2^15, laid out for 16-bit multiply-adds:
    // per group of four taps, [w0 w1 w0 w1 w0 w1 0 0 | w2 w3 w2 w3 w2 w3 0 0] (one lane per pixel
    // pair, one pair per colour channel). `groups` groups per output position.
    std::vector<std::int16_t, CacheLineAllocator<std::int16_t>> high, low;
    std::uint32_t groups = 0;
    std::uint32_t stride = 0;
};

double triangle(double x) {
    x = std::fabs(x);
    return x < 1.0 ? 1.0 - x : 0.0;
}

// The support widens by the reduction factor; weights are normalised to sum to one, then scaled to
// fixed point. The centre and window bounds follow Pillow's arithmetic, so the same source pixels
// take part with the same integer weights.
void compute_taps(std::uint32_t in_size, std::uint32_t out_size, Taps& taps) {
    const double scale = static_cast<double>(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = 1.0 * filter_scale;
    const std::uint32_t stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
    taps.stride = stride;
    taps.first.assign(out_size, 0);
    taps.count.assign(out_size, 0);
    taps.weights.assign(static_cast<std::size_t>(out_size) * stride + 8, 0);
    std::vector<double> w(stride);
    for (std::uint32_t o = 0; o < out_size; ++o) {
        const double center = (o + 0.5) * scale;
        const double inverse = 1.0 / filter_scale;
        int lo = static_cast<int>(center - support + 0.5);
        if (lo < 0) lo = 0;
        int hi = static_cast<int>(center + support + 0.5);
        if (hi > static_cast<int>(in_size)) hi = static_cast<int>(in_size);
        const int n = std::max(0, std::min<int>(hi - lo, static_cast<int>(stride)));
        double total = 0.0;
        for (int k = 0; k < n; ++k) {
            w[k] = triangle((k + lo - center + 0.5) * inverse);
            total += w[k];
        }
        for (int k = 0; k < n; ++k) {
            const double normalised = total != 0.0 ? w[k] / total : 0.0;
            const double scaled = normalised * (1 << kPrecisionBits);
            const auto fixed = static_cast<std::int32_t>(scaled < 0 ? -0.5 + scaled : 0.5 + scaled);
            const std::size_t at = static_cast<std::size_t>(o) * stride + k;
            taps.weights[at] = fixed;
        }
        taps.first[o] = static_cast<std::uint32_t>(lo);
        taps.count[o] = static_cast<std::uint32_t>(n);
    }
    taps.groups = (stride + 3) / 4;
    taps.high.assign(static_cast<std::size_t>(out_size) * taps.groups * 16, 0);
    taps.low.assign(taps.high.size(), 0);
    for (std::uint32_t o = 0; o < out_size; ++o) {
        for (std::uint32_t k = 0; k < taps.count[o]; ++k) {
            const std::int32_t w = taps.weights[static_cast<std::size_t>(o) * stride + k];
            const std::size_t group = static_cast<std::size_t>(o) * taps.groups + k / 4;
            const std::size_t lane = (k % 4) / 2, slot = k % 2;
            for (std::size_t channel = 0; channel < 3; ++channel) {
                const std::size_t at = group * 16 + lane * 8 + channel * 2 + slot;
                taps.high[at] = static_cast<std::int16_t>(w >> 11);
                taps.low[at] = static_cast<std::int16_t>(w & 0x7FF);
            }
        }
    }
}

inline std::uint8_t clip8(std::int32_t sum) {
    if (sum <= 0) return 0;
    if (sum >= (255 << kPrecisionBits)) return 255;
    return static_cast<std::uint8_t>(sum >> kPrecisionBits);
}

// Per-thread scratch: coefficient tables (cached by geometry), an expanded row, the intermediate picture.
struct Scratch {
    std::uint32_t h_in = 0, h_out = 0, v_in = 0, v_out = 0;
    Taps horizontal, vertical;
    std::vector<std::int32_t> row;      // one source row as RGBX int32
    std::vector<std::uint8_t> between;  // ring of horizontally resized rows
    std::vector<std::uint8_t> out_row;  // one finished output row
    std::vector<std::uint8_t> columns;  // one vertically resized row at the source width
};
thread_local Scratch t_scratch;

// ---- horizontal pass -----------------------------------------------------------------------------

void expand_row_scalar(const std::uint8_t* src, std::uint32_t width, std::int32_t* out) {
    for (std::uint32_t x = 0; x < width; ++x) {
        out[4 * x] = src[3 * x];
        out[4 * x + 1] = src[3 * x + 1];
        out[4 * x + 2] = src[3 * x + 2];
        out[4 * x + 3] = 0;
    }
}

void horizontal_row_scalar(const std::int32_t* row, const Taps& taps, std::uint32_t out_width, std::uint8_t* out) {
    for (std::uint32_t o = 0; o < out_width; ++o) {
        const std::int32_t* w = &taps.weights[static_cast<std::size_t>(o) * taps.stride];
        const std::int32_t* p = row + 4 * taps.first[o];
        std::int32_t r = kHalf, g = kHalf, b = kHalf;
        for (std::uint32_t k = 0; k < taps.count[o]; ++k) {
            r += w[k] * p[4 * k];
            g += w[k] * p[4 * k + 1];
            b += w[k] * p[4 * k + 2];
        }
        out[3 * o] = clip8(r);
        out[3 * o + 1] = clip8(g);
        out[3 * o + 2] = clip8(b);
    }
}

#if VELMORA_RESIZE_AVX2
// Sum of one output position's taps with 16-bit multiply-adds, four taps per step read straight
// from the RGB bytes: the 16 bytes from the first of the four pixels are copied to both 128-bit
// lanes and spread into (pixel k, pixel k+1) pairs per channel in one lane and (k+2, k+3) in the
// other. The split weights keep every product and sum exact, as in 32-bit arithmetic. Taps past a
// position's own have zero weight, and rows carry 16 bytes of slack for the last group's read.
__attribute__((target("avx2"), always_inline)) inline __m128i horizontal_sum_avx2(const std::uint8_t* p,
                                                                                  const std::int16_t* high,
                                                                                  const std::int16_t* low,
                                                                                  std::uint32_t groups) {
    const __m256i pairs = _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1,  //
                                           6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
    __m256i acc_high = _mm256_setzero_si256(), acc_low = _mm256_setzero_si256();
    for (std::uint32_t g = 0; g < groups; ++g) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12 * g));
        const __m256i px = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(bytes), pairs);
        acc_high = _mm256_add_epi32(
            acc_high, _mm256_madd_epi16(px, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high + 16 * g))));
        acc_low = _mm256_add_epi32(
            acc_low, _mm256_madd_epi16(px, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low + 16 * g))));
    }
    const __m128i sum_high = _mm_add_epi32(_mm256_castsi256_si128(acc_high), _mm256_extracti128_si256(acc_high, 1));
    const __m128i sum_low = _mm_add_epi32(_mm256_castsi256_si128(acc_low), _mm256_extracti128_si256(acc_low, 1));
    return _mm_add_epi32(_mm_slli_epi32(sum_high, 11), sum_low);
}

__attribute__((target("avx2"))) void horizontal_row_avx2(const std::uint8_t* row, const Taps& taps,
                                                         std::uint32_t out_width, std::uint8_t* out) {
    const __m256i half = _mm256_set1_epi32(kHalf);
    const std::size_t group_values = static_cast<std::size_t>(taps.groups) * 16;
    // A plain macro, not a lambda: a lambda does not inherit the avx2 target, so the sum could not be
    // inlined into it, and the out-of-line call made a 12 MP resize a third slower.
#define VELMORA_HORIZONTAL_SUM(o)                                                                           \
    horizontal_sum_avx2(row + 3 * taps.first[o], &taps.high[(o)*group_values], &taps.low[(o)*group_values], \
                        (taps.count[o] + 3) / 4)
    std::uint32_t o = 0;
    // Two output pixels per step share the rounding and packing; each result is stored as four
    // bytes, the fourth overwritten by the next pixel, so the last pixel of the row is left to the tail.
    for (; o + 3 <= out_width; o += 2) {
        const __m128i a = VELMORA_HORIZONTAL_SUM(o);
        const __m128i b = VELMORA_HORIZONTAL_SUM(o + 1);
        __m256i both = _mm256_setr_m128i(a, b);
        both = _mm256_srai_epi32(_mm256_add_epi32(both, half), kPrecisionBits);
        const __m256i words = _mm256_packs_epi32(both, both);
        const __m256i bytes = _mm256_packus_epi16(words, words);
        const std::uint32_t first = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(bytes));
        const std::uint32_t second = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4));
        std::memcpy(out + 3 * o, &first, 4);
        std::memcpy(out + 3 * o + 3, &second, 4);
    }
    for (; o < out_width; ++o) {
        const __m128i total =
            _mm_srai_epi32(_mm_add_epi32(VELMORA_HORIZONTAL_SUM(o), _mm256_castsi256_si128(half)), kPrecisionBits);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(total, total), _mm_setzero_si128());
        const std::uint32_t rgb = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
        out[3 * o] = static_cast<std::uint8_t>(rgb);
        out[3 * o + 1] = static_cast<std::uint8_t>(rgb >> 8);
        out[3 * o + 2] = static_cast<std::uint8_t>(rgb >> 16);
    }
}
#undef VELMORA_HORIZONTAL_SUM

#endif  // VELMORA_RESIZE_AVX2

// ---- vertical pass -------------------------------------------------------------------------------

void vertical_row_scalar(const std::uint8_t* const* rows, const std::int32_t* w, std::uint32_t n, std::size_t begin,
                         std::size_t bytes, std::uint8_t* out) {
    for (std::size_t i = begin; i < bytes; ++i) {
        std::int32_t acc = kHalf;
        for (std::uint32_t k = 0; k < n; ++k) acc += w[k] * rows[k][i];
        out[i] = clip8(acc);
    }
}

#if VELMORA_RESIZE_AVX2

__attribute__((target("avx2"))) void vertical_row_avx2(const std::uint8_t* const* rows, const std::int32_t* w,
                                                       std::uint32_t n, std::size_t bytes, std::uint8_t* out) {
    const __m256i half = _mm256_set1_epi32(kHalf);
    std::size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        __m256i a0 = half, a1 = half;
        for (std::uint32_t k = 0; k < n; ++k) {
            const __m256i weight = _mm256_set1_epi32(w[k]);
            const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
            a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(weight, _mm256_cvtepu8_epi32(px)));
            a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(weight, _mm256_cvtepu8_epi32(_mm_srli_si128(px, 8))));
        }
        a0 = _mm256_srai_epi32(a0, kPrecisionBits);
        a1 = _mm256_srai_epi32(a1, kPrecisionBits);
        // Pack 16 int32 lanes to 16 bytes in order; the saturating packs clamp to 0..255.
        __m256i words = _mm256_packs_epi32(a0, a1);
        words = _mm256_permute4x64_epi64(words, 0xD8);
        const __m128i bytes16 = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes16);
    }
    vertical_row_scalar(rows, w, n, i, bytes, out);
}

#endif  // VELMORA_RESIZE_AVX2

#if VELMORA_RESIZE_NEON
// The same integer arithmetic as the scalar passes, four 32-bit lanes at a time: every product and
// sum is the one the scalar loop makes, so the pixels are the same bit for bit.
void horizontal_row_neon(const std::int32_t* row, const Taps& taps, std::uint32_t out_width, std::uint8_t* out) {
    for (std::uint32_t o = 0; o < out_width; ++o) {
        const std::int32_t* w = &taps.weights[static_cast<std::size_t>(o) * taps.stride];
        const std::int32_t* p = row + 4 * taps.first[o];
        int32x4_t acc = vdupq_n_s32(kHalf);  // r, g, b, and the unused fourth channel
        for (std::uint32_t k = 0; k < taps.count[o]; ++k) acc = vmlaq_n_s32(acc, vld1q_s32(p + 4 * k), w[k]);
        std::int32_t sums[4];
        vst1q_s32(sums, acc);
        out[3 * o] = clip8(sums[0]);
        out[3 * o + 1] = clip8(sums[1]);
        out[3 * o + 2] = clip8(sums[2]);
    }
}

void vertical_row_neon(const std::uint8_t* const* rows, const std::int32_t* w, std::uint32_t n, std::size_t bytes,
                       std::uint8_t* out) {
    std::size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        int32x4_t a0 = vdupq_n_s32(kHalf), a1 = a0, a2 = a0, a3 = a0;
        for (std::uint32_t k = 0; k < n; ++k) {
            const uint8x16_t px = vld1q_u8(rows[k] + i);
            const uint16x8_t low = vmovl_u8(vget_low_u8(px)), high = vmovl_u8(vget_high_u8(px));
            a0 = vmlaq_n_s32(a0, vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(low))), w[k]);
            a1 = vmlaq_n_s32(a1, vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(low))), w[k]);
            a2 = vmlaq_n_s32(a2, vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(high))), w[k]);
            a3 = vmlaq_n_s32(a3, vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(high))), w[k]);
        }
        // clip8: an arithmetic shift, then saturation to [0, 255] (a sum at or below 0 gives 0, one
        // at or above 255 << 22 gives 255).
        const int16x8_t words_low =
            vcombine_s16(vqmovn_s32(vshrq_n_s32(a0, kPrecisionBits)), vqmovn_s32(vshrq_n_s32(a1, kPrecisionBits)));
        const int16x8_t words_high =
            vcombine_s16(vqmovn_s32(vshrq_n_s32(a2, kPrecisionBits)), vqmovn_s32(vshrq_n_s32(a3, kPrecisionBits)));
        vst1q_u8(out + i, vcombine_u8(vqmovun_s16(words_low), vqmovun_s16(words_high)));
    }
    vertical_row_scalar(rows, w, n, i, bytes, out);
}
#endif  // VELMORA_RESIZE_NEON

enum class Kernel { Scalar, Avx2, Neon };

// The kernels this process resizes with, chosen once from what the CPU offers (or "scalar" when
// VELMORA_RESIZE_KERNEL says so, to compare the paths) and logged at DEBUG: a build or a machine
// that falls back to the scalar kernels is slower, not wrong, so it is shown.
Kernel resize_kernel() {
    static const Kernel chosen = [] {
        Kernel kernel = Kernel::Scalar;
#if VELMORA_RESIZE_AVX2
        if (cpu_features::avx2()) kernel = Kernel::Avx2;
#elif VELMORA_RESIZE_NEON
        kernel = Kernel::Neon;  // Advanced SIMD is part of every AArch64 CPU
#endif
        const char* forced = std::getenv("VELMORA_RESIZE_KERNEL");
        if (forced != nullptr && std::string(forced) == "scalar") kernel = Kernel::Scalar;
        const char* name = kernel == Kernel::Avx2 ? "avx2" : kernel == Kernel::Neon ? "neon" : "scalar";
        log::debug("velmora_engine::resize", std::string("resize kernel: ") + name,
                   {{"resize_kernel", std::string(name)}});
        return kernel;
    }();
    return chosen;
}

// `in` must be readable 16 bytes past its last pixel.
void horizontal_row(const std::uint8_t* in, std::uint32_t in_width, const Taps& taps, std::uint32_t out_width,
                    std::uint8_t* out, std::vector<std::int32_t>& row) {
#if VELMORA_RESIZE_AVX2
    if (resize_kernel() == Kernel::Avx2) {
        horizontal_row_avx2(in, taps, out_width, out);
        return;
    }
#endif
    row.resize(static_cast<std::size_t>(in_width) * 4 + 64, 0);
    expand_row_scalar(in, in_width, row.data());
#if VELMORA_RESIZE_NEON
    if (resize_kernel() == Kernel::Neon) {
        horizontal_row_neon(row.data(), taps, out_width, out);
        return;
    }
#endif
    horizontal_row_scalar(row.data(), taps, out_width, out);
}

const Taps& cached_taps(std::uint32_t in_size, std::uint32_t out_size, std::uint32_t& cached_in,
                        std::uint32_t& cached_out, Taps& taps) {
    if (cached_in != in_size || cached_out != out_size) {
        compute_taps(in_size, out_size, taps);
        cached_in = in_size, cached_out = out_size;
    }
    return taps;
}

}  // namespace

StreamingResize::StreamingResize(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                                 std::uint32_t dst_height, RowOut out)
    : src_width_(src_width),
      src_height_(src_height),
      dst_width_(dst_width),
      dst_height_(dst_height),
      out_(std::move(out)) {
    Scratch& s = t_scratch;
    need_h_ = dst_width != src_width;
    need_v_ = dst_height != src_height;
    if (need_h_) cached_taps(src_width, dst_width, s.h_in, s.h_out, s.horizontal);
    // Both passes: the vertical one first when the height loses more than twice as many pixels as
    // the width, as Pillow (13 on) chooses; the 8-bit rounding between passes makes the order
    // visible in the pixels.
    const std::int64_t rows_lost = std::int64_t{src_height} - dst_height;
    const std::int64_t columns_lost = std::int64_t{src_width} - dst_width;
    vertical_first_ = need_h_ && need_v_ && rows_lost > 0 && rows_lost > 2 * columns_lost;
    ring_row_bytes_ = static_cast<std::size_t>(vertical_first_ ? src_width : dst_width) * 3;
    if (need_v_) {
        const Taps& v = cached_taps(src_height, dst_height, s.v_in, s.v_out, s.vertical);
        // The window of an output row never spans more than `stride` source rows, and windows only
        // move down, so a ring of stride + 1 rows holds every row still needed.
        ring_rows_ = v.stride + 1;
        s.between.resize(static_cast<std::size_t>(ring_rows_) * ring_row_bytes_ + 64);
        s.out_row.resize(row_bytes() + 64);
        if (vertical_first_) s.columns.resize(ring_row_bytes_ + 64);
    } else if (need_h_) {
        s.out_row.resize(row_bytes() + 64);
    }
}

void StreamingResize::push(const std::uint8_t* row) {
    Scratch& s = t_scratch;
    const std::uint32_t y = next_source_++;
    if (y >= src_height_) return;
    if (!need_v_) {
        if (!need_h_) {
            out_(y, row);
            return;
        }
        horizontal_row(row, src_width_, s.horizontal, dst_width_, s.out_row.data(), s.row);
        out_(y, s.out_row.data());
        return;
    }
    const Taps& v = s.vertical;
    std::uint8_t* slot = s.between.data() + static_cast<std::size_t>(y % ring_rows_) * ring_row_bytes_;
    if (need_h_ && !vertical_first_)
        horizontal_row(row, src_width_, s.horizontal, dst_width_, slot, s.row);
    else
        std::memcpy(slot, row, ring_row_bytes_);

    const std::uint8_t* window[64];
    while (next_output_ < dst_height_ && v.first[next_output_] + v.count[next_output_] <= y + 1) {
        const std::uint32_t o = next_output_++;
        const std::uint32_t n = v.count[o];
        const std::int32_t* w = &v.weights[static_cast<std::size_t>(o) * v.stride];
        std::vector<const std::uint8_t*> many;
        const std::uint8_t** rows = window;
        if (n > 64) {
            many.resize(n);
            rows = many.data();
        }
        for (std::uint32_t k = 0; k < n; ++k)
            rows[k] = s.between.data() + static_cast<std::size_t>((v.first[o] + k) % ring_rows_) * ring_row_bytes_;
        std::uint8_t* vertical_out = vertical_first_ ? s.columns.data() : s.out_row.data();
        switch (resize_kernel()) {
#if VELMORA_RESIZE_AVX2
            case Kernel::Avx2:
                vertical_row_avx2(rows, w, n, ring_row_bytes_, vertical_out);
                break;
#endif
#if VELMORA_RESIZE_NEON
            case Kernel::Neon:
                vertical_row_neon(rows, w, n, ring_row_bytes_, vertical_out);
                break;
#endif
            default:
                vertical_row_scalar(rows, w, n, 0, ring_row_bytes_, vertical_out);
        }
        if (vertical_first_)
            horizontal_row(vertical_out, src_width_, s.horizontal, dst_width_, s.out_row.data(), s.row);
        out_(o, s.out_row.data());
    }
}

void resize_bilinear(const RgbView& src, std::uint8_t* dst, std::uint32_t dst_width, std::uint32_t dst_height) {
    const std::size_t dst_row_bytes = static_cast<std::size_t>(dst_width) * 3;
    const std::size_t src_row_bytes = static_cast<std::size_t>(src.width) * 3;
    StreamingResize resize(src.width, src.height, dst_width, dst_height, [&](std::uint32_t y, const std::uint8_t* row) {
        std::memcpy(dst + y * dst_row_bytes, row, dst_row_bytes);
    });
    // Rows are read up to 16 bytes past their end. Every row but the last few is followed by at
    // least 16 bytes of the view (the next row's pixels) and is passed as it is; the rest go through
    // a padded copy.
    std::vector<std::uint8_t> padded;
    for (std::uint32_t y = 0; y < src.height; ++y) {
        const std::uint8_t* row = src.data + y * src.stride;
        const std::size_t readable_after = static_cast<std::size_t>(src.height - 1 - y) * src.stride;
        if (src.stride < src_row_bytes || readable_after < 16) {
            padded.assign(row, row + src_row_bytes);
            padded.resize(src_row_bytes + 16, 0);
            row = padded.data();
        }
        resize.push(row);
    }
}

}  // namespace velmora
