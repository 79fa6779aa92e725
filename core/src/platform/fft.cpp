/*
 * Wraps kissfft's real transforms in plan objects. A factory function checks the length, allocates
 * a configuration for one direction and hands it to a shared_ptr, so copies of a RealFft share one
 * configuration and the last one frees it.
 */
#include "platform/fft.hpp"

#include <kiss_fftr.h>

#include <cstdlib>
#include <new>
#include <string>

namespace velmora::fft {

struct RealFft::Plan {
    kiss_fftr_cfg config = nullptr;
    ~Plan() { kiss_fftr_free(config); }
};

namespace {

Result<RealFft::Plan*> make_plan(std::size_t n, bool inverse) {
    // The upper bound also keeps n within int for the cast below.
    if (n < 2 || n % 2 != 0 || n > (std::size_t{1} << 30))
        return fail(
            EngineError::reason("unsupported real FFT length " + std::to_string(n) + " (must be even, 2 to 2^30)"));
    auto plan = std::make_unique<RealFft::Plan>();
    plan->config = kiss_fftr_alloc(static_cast<int>(n), inverse ? 1 : 0, nullptr, nullptr);
    if (plan->config == nullptr) throw std::bad_alloc();
    // Ownership leaves as a raw pointer; both callers wrap it in a shared_ptr.
    return plan.release();
}

}  // namespace

Result<RealFft> RealFft::forward_plan(std::size_t n) {
    auto plan = make_plan(n, false);
    if (!plan) return fail(plan.error());
    return RealFft(std::shared_ptr<Plan>(*plan), n);
}

Result<RealFft> RealFft::inverse_plan(std::size_t n) {
    auto plan = make_plan(n, true);
    if (!plan) return fail(plan.error());
    return RealFft(std::shared_ptr<Plan>(*plan), n);
}

// std::complex<float> and kiss_fft_cpx are both two floats, real part first.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>));

void RealFft::forward(const float* in, std::complex<float>* out) const {
    kiss_fftr(plan_->config, in, reinterpret_cast<kiss_fft_cpx*>(out));
}

void RealFft::inverse(const std::complex<float>* in, float* out) const {
    kiss_fftri(plan_->config, reinterpret_cast<const kiss_fft_cpx*>(in), out);
}

std::size_t largest_prime_factor(std::size_t n) {
    if (n <= 1) return 1;
    std::size_t largest = 1;
    for (std::size_t p = 2; p * p <= n; ++p) {
        while (n % p == 0) {
            largest = p;
            n /= p;
        }
    }
    // What remains above 1 is itself prime: 12 loses 2 twice and leaves 3, while 8 shrinks to 1
    // and yields the recorded 2.
    return n > 1 ? n : largest;
}

}  // namespace velmora::fft
