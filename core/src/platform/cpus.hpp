// How many CPUs this process may keep busy: the CPUs of its affinity mask, bounded by the CPU
// quota of its control group (containers and batch schedulers set one; the hardware thread count
// knows neither).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::cpus {

// At least 1.
std::uint32_t usable();

// The CPUs a cgroup v2 "cpu.max" line ("max 100000", "150000 100000") allows, rounded up;
// nothing when it sets no limit or cannot be read.
std::optional<std::uint32_t> from_cpu_max(const std::string& text);

}  // namespace velmora::cpus
