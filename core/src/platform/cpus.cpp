/*
 * Works out how many CPUs this process may use, as the smaller of its scheduling affinity and its
 * cgroup v2 quota. Without a readable quota the affinity count stands alone.
 */
#include "platform/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace velmora::cpus {
namespace {

std::uint32_t affinity_count() {
    // The mask grows until it holds every CPU the kernel knows (machines beyond CPU_SETSIZE).
    for (std::size_t cpus = 1024; cpus <= (1u << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const bool read = sched_getaffinity(0, size, set) == 0;
        const int count = read ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (read) return static_cast<std::uint32_t>(std::max(count, 1));
        // EINVAL means the mask was too small, so only that error leads to another round with
        // twice the size.
        if (errno != EINVAL) break;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}

// A file that cannot be opened gives an empty string, which from_cpu_max treats as no limit.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tightest "cpu.max" of this process's cgroup v2 group and its ancestors.
std::optional<std::uint32_t> cgroup_quota() {
    std::istringstream lines(read_text("/proc/self/cgroup"));
    std::string line;
    std::optional<std::uint32_t> tightest;
    while (std::getline(lines, line)) {
        if (line.rfind("0::", 0) != 0) continue;
        std::string group = line.substr(3);
        while (true) {
            const auto limit = from_cpu_max(read_text("/sys/fs/cgroup" + group + "/cpu.max"));
            if (limit && (!tightest || *limit < *tightest)) tightest = limit;
            if (group.empty() || group == "/") break;
            // Climbs one level: "/a/b" becomes "/a", then "", whose cpu.max is read before the
            // loop ends.
            group = group.substr(0, group.find_last_of('/'));
        }
    }
    return tightest;
}

}  // namespace

std::optional<std::uint32_t> from_cpu_max(const std::string& text) {
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
    long long microseconds = 0;
    std::istringstream number(quota);
    if (!(number >> microseconds) || microseconds <= 0) return std::nullopt;
    // Rounds up, so a partial CPU counts as one: "150000 100000" gives 249999 / 100000 = 2, and
    // "50000 100000" gives 1.
    const long long count = (microseconds + period - 1) / period;
    return static_cast<std::uint32_t>(std::clamp<long long>(count, 1, 1 << 20));
}

std::uint32_t usable() {
    const std::uint32_t count = affinity_count();
    const auto quota = cgroup_quota();
    return quota ? std::min(count, *quota) : count;
}

}  // namespace velmora::cpus
