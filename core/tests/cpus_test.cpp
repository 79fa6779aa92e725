/*
 * Checks how a cgroup line of quota and period becomes a CPU count: 150000 / 100000 rounds up to
 * 2, while "max", a negative quota or a zero period gives no value.
 */
#include "platform/cpus.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Cpus, CgroupQuotaIsRoundedUpAndUnlimitedOrBrokenLinesGiveNothing) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"max 100000\n", std::nullopt}, {"150000 100000\n", 2u}, {"100000 100000", 1u},       {"1000 100000", 1u},
        {"800000 100000", 8u},          {"", std::nullopt},      {"-1 100000", std::nullopt}, {"50000 0", std::nullopt},
        {"abc 100000", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(cpus::from_cpu_max(text), expected) << text;
    EXPECT_GE(cpus::usable(), 1u);
}

}  // namespace
}  // namespace velmora
