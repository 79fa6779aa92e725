/*
 * Asks the processor and the operating system whether AVX2 can be used, and remembers the answer
 * for the process; on other architectures the answer is false.
 */
#include "platform/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

#include <cstdint>
#endif

namespace velmora::cpu_features {
namespace {

#if defined(__x86_64__) || defined(__i386__)
bool detect_avx2() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 7 holds the AVX2 bit, so the highest supported leaf is checked before it is read.
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0 || eax < 7) return false;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool osxsave = (ecx & (1u << 27)) != 0, avx = (ecx & (1u << 28)) != 0;
    if (!osxsave || !avx) return false;
    // XCR0: the operating system saves the SSE (bit 1) and AVX (bit 2) register state.
    std::uint32_t xcr0_low = 0, xcr0_high = 0;
    // xgetbv is an illegal instruction unless OSXSAVE is set, so the test above must come first.
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 0x6u) != 0x6u) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return (ebx & (1u << 5)) != 0;
}
#else
bool detect_avx2() { return false; }
#endif

}  // namespace

bool avx2() {
    static const bool supported = detect_avx2();
    return supported;
}

}  // namespace velmora::cpu_features
