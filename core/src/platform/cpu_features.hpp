// What the CPU offers the hand-written SIMD kernels, read from the hardware itself (cpuid and
// xgetbv on x86, the kernel's hardware capabilities on ARM) rather than through the compiler's
// runtime, whose CPU-model initialiser some toolchains leave empty.
#pragma once

namespace velmora::cpu_features {

// AVX2 usable: the CPU has it and the operating system saves the YMM registers.
bool avx2();

}  // namespace velmora::cpu_features
