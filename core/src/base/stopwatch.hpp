// Wall time of one stage or one call, in the forms the results and the stage events use.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmora {

class Stopwatch {
   public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    void restart() { start_ = std::chrono::steady_clock::now(); }
    // Whole seconds x 1 000 000 000 plus the sub-second nanoseconds.
    std::uint64_t elapsed_ns() const {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
        return static_cast<std::uint64_t>(ns.count());
    }
    // (whole seconds + nanoseconds / 1e9) x 1000, in f32.
    float elapsed_ms() const {
        const std::uint64_t total = elapsed_ns();
        const float seconds =
            static_cast<float>(total / 1'000'000'000ull) + static_cast<float>(total % 1'000'000'000ull) / 1e9f;
        return seconds * 1000.0f;
    }

   private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace velmora
