/*
 * Compares five ways of turning a number into text with exact expected strings. Three take a float
 * and pick the shortest digits that identify it, differing in the trailing ".0", in exponents and
 * in non-finite values; the other two round to a given number of decimal places.
 */
#include "velmora/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::number_text {
namespace {

struct Case {
    float value;
    const char* expected;
};

constexpr float kInf = std::numeric_limits<float>::infinity();
// std::nanf is not constexpr, so this one can only be const.
const float kNan = std::nanf("");

// No exponent is ever expected here: the largest float is its shortest digits padded with zeros.
TEST(NumberText, DisplayIsShortestPlainWithoutTrailingPointZero) {
    const Case cases[] = {
        {8000.0f, "8000"},
        {0.45f, "0.45"},
        {1.5f, "1.5"},
        {2.0f, "2"},
        {0.0f, "0"},
        {-0.5f, "-0.5"},
        {1e-7f, "0.0000001"},
        {0.1f, "0.1"},
        {16777216.0f, "16777216"},
        {1e20f, "100000000000000000000"},
        {kNan, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {3.4028235e38f, "340282350000000000000000000000000000000"},
    };
    for (const Case& c : cases) EXPECT_EQ(display(c.value), c.expected) << c.expected;
}

TEST(NumberText, DebugKeepsPointZeroAndSwitchesToExponentAtTheEnds) {
    // Plain notation runs from 0.0001 up to below 1e16; 9.5e-5 and 1e16 already take an exponent.
    const Case cases[] = {
        {80.0f, "80.0"}, {0.45f, "0.45"},     {0.0f, "0.0"},       {8000.0f, "8000.0"},           {1e-5f, "1e-5"},
        {1e16f, "1e16"}, {1.5e16f, "1.5e16"}, {0.0001f, "0.0001"}, {9.5e-5f, "9.5e-5"},           {-2.5e-7f, "-2.5e-7"},
        {kNan, "NaN"},   {kInf, "inf"},       {-kInf, "-inf"},     {1e15f, "1000000000000000.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(debug(c.value), c.expected) << c.expected;
}

TEST(NumberText, JsonWidensToDoubleAndWritesShortestRoundTrip) {
    // The digits are those of the widened double, so 0.9f does not print as 0.9. Plain notation
    // reaches lower than in debug, as 0.25e-4f shows, and NaN and the infinities become null
    // because JSON has no such numbers.
    const Case cases[] = {
        {0.9f, "0.8999999761581421"},
        {1.0f, "1.0"},
        {640.0f, "640.0"},
        {0.0f, "0.0"},
        {1e-6f, "9.999999974752427e-7"},
        {0.5f, "0.5"},
        {1e16f, "1.0000000272564224e16"},
        {1e-5f, "9.999999747378752e-6"},
        {0.25e-4f, "0.00002499999936844688"},
        {kNan, "null"},
        {kInf, "null"},
        {-kInf, "null"},
        {-2.0f, "-2.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(json(c.value), c.expected) << c.expected;
}

TEST(NumberText, FixedRoundsTheExactBinaryValue) {
    struct FixedCase {
        double value;
        int digits;
        const char* expected;
    };
    // Exact ties go to the even digit: 2.5 gives 2, 0.125 gives 0.12 and 0.375 gives 0.38.
    // 0.12345f is stored slightly above its decimal text, so it is no tie and rounds up. A
    // negative value that rounds to zero keeps its sign.
    const FixedCase cases[] = {
        {0.1f, 4, "0.1000"}, {0.12345f, 4, "0.1235"}, {2.5, 0, "2"},          {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},  {1.0, 3, "1.000"},       {-0.00001, 2, "-0.00"}, {12.345678, 2, "12.35"},
    };
    for (const FixedCase& c : cases) EXPECT_EQ(fixed(c.value, c.digits), c.expected) << c.expected;
}

TEST(NumberText, RoundedIsWhatPythonPrintsForRound) {
    // Expected texts are repr(round(value, digits)) in CPython.
    struct RoundedCase {
        double value;
        int digits;
        const char* expected;
    };
    // Trailing zeros are dropped down to one decimal, so 0.9996 at three places gives 1.0. NaN is
    // written as null, not as Python's nan.
    const RoundedCase cases[] = {
        {0.12345f, 3, "0.123"}, {0.9996, 3, "1.0"},   {1.0, 4, "1.0"},     {0.125, 2, "0.12"},
        {0.0, 3, "0.0"},        {-0.0001, 3, "-0.0"}, {0.1f, 4, "0.1"},    {1234.5678, 2, "1234.57"},
        {0.30000001, 4, "0.3"}, {kNan, 3, "null"},    {5e-5, 4, "0.0001"},
    };
    for (const RoundedCase& c : cases) EXPECT_EQ(rounded(c.value, c.digits), c.expected) << c.expected;
}

}  // namespace
}  // namespace velmora::number_text
