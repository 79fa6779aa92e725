// Pieces shared by the per-file operations (detect, classify, pipeline): timing and session runs.
#pragma once

#include <chrono>

#include "engine/model_cache.hpp"

namespace velmora {

class Stopwatch {
   public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    // (whole seconds + nanoseconds / 1e9) x 1000, in f32.
    float elapsed_ms() const {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
        const auto total = static_cast<std::uint64_t>(ns.count());
        const float seconds =
            static_cast<float>(total / 1'000'000'000ull) + static_cast<float>(total % 1'000'000'000ull) / 1e9f;
        return seconds * 1000.0f;
    }

   private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace velmora
