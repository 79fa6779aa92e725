// Real-input FFTs of even length through kissfft, unscaled in both directions:
// forward X[k] = sum x[n] e^(-2 pi i k n / N), inverse x[n] = sum X[k] e^(2 pi i k n / N).
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <string>

#include "velmora/error.hpp"

namespace velmora::fft {

class RealFft {
   public:
    // A plan for length `n` (even, at least 2) in one direction; a failure is the reason as text,
    // which the caller reports with its own error kind.
    static Result<RealFft> forward_plan(std::size_t n);
    static Result<RealFft> inverse_plan(std::size_t n);

    std::size_t size() const { return n_; }
    // `in` has n values, `out` n / 2 + 1 bins.
    void forward(const float* in, std::complex<float>* out) const;
    // `in` has n / 2 + 1 bins (the imaginary parts of bins 0 and n / 2 are ignored), `out` n values.
    void inverse(const std::complex<float>* in, float* out) const;

    struct Plan;  // kissfft's configuration, defined where kissfft is included

   private:
    RealFft(std::shared_ptr<Plan> plan, std::size_t n) : plan_(std::move(plan)), n_(n) {}
    std::shared_ptr<Plan> plan_;
    std::size_t n_;
};

// The largest prime factor of n (n itself when prime; 1 for n <= 1). kissfft handles factors 2,
// 3, 4 and 5 fast and any other prime p in O(p) per output, so this bounds a transform's cost.
std::size_t largest_prime_factor(std::size_t n);

}  // namespace velmora::fft
