/*
 * Turns floating-point numbers into text with std::to_chars, which ignores the locale. A finite
 * value comes out as its shortest round-trip digits in plain notation, in scientific notation with
 * a compacted exponent, or with a fixed number of decimals. The debug and JSON forms pick between
 * the first two by magnitude and add ".0" to whole numbers, so the text still reads as a float.
 * Each public function deals with infinities and NaN before formatting, because the helpers that
 * take the text apart expect digits.
 */
#include "velmora/number_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace velmora::number_text {
namespace {

template <typename F>
std::string to_chars_text(F value, std::chars_format format) {
    // Ample for the scientific form, the only one requested here: a long double-precision case
    // such as -2.2250738585072014e-308 takes 24 characters.
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
    return std::string(buffer.data(), end);
}

// std::to_chars writes exponents as "e+16" / "e-05"; the system writes "e16" / "e-5".
std::string compact_exponent(std::string text) {
    auto e = text.find('e');
    if (e == std::string::npos) return text;
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        negative = exponent[0] == '-';
        exponent.erase(0, 1);
    }
    // Drops the zero padding, so "1e-05" becomes "1e-5". An exponent of only zeros, as in "1e+00",
    // has no such digit and must keep one "0".
    auto first_digit = exponent.find_first_not_of('0');
    exponent = first_digit == std::string::npos ? "0" : exponent.substr(first_digit);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::string special(double value) {
    // NaN has to be tested first: it compares false with 0 and would come out as "inf".
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
}

bool has_point(const std::string& text) { return text.find('.') != std::string::npos; }

// Shortest round-trip digits written in plain notation. std::to_chars(fixed) may print the exact
// binary value of large integers (100000002004087734272 for 1e20f) because the standard breaks
// ties in length by closeness; the system pads the shortest digits with zeros instead.
template <typename F>
std::string plain_shortest(F value) {
    std::string scientific = to_chars_text(value, std::chars_format::scientific);
    std::string sign;
    if (scientific[0] == '-') {
        sign = "-";
        scientific.erase(0, 1);
    }
    // The exponent places the point among the bare digits. 1234.5 arrives as "1.2345e+03": digits
    // "12345", point 4, giving "1234.5". 0.00123 arrives as "1.23e-03": point -2, so two zeros go
    // between "0." and "123". 1e20 has one digit and point 21, so twenty zeros follow it.
    auto e = scientific.find('e');
    int exponent = std::stoi(scientific.substr(e + 1));
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c != '.') digits += c;
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    if (point >= count) return sign + digits + std::string(static_cast<std::size_t>(point - count), '0');
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
}

}  // namespace

// Never uses an exponent and adds no ".0": 2.0 gives "2", and 1e20 gives all 21 digits.
std::string display(float value) {
    if (!std::isfinite(value)) return special(value);
    return plain_shortest(value);
}

std::string debug(float value) {
    if (!std::isfinite(value)) return special(value);
    float magnitude = std::fabs(value);
    // Zero is below the lower limit too, but is kept out of this branch so that it prints as "0.0"
    // and not "0e0". The upper limit is inclusive: 1e16 prints as "1e16".
    if (magnitude != 0.0f && (magnitude < 1e-4f || magnitude >= 1e16f))
        return compact_exponent(to_chars_text(value, std::chars_format::scientific));
    std::string text = plain_shortest(value);
    return has_point(text) ? text : text + ".0";
}

// Widening comes first, so the digits are the shortest for the f64: 0.1f gives
// 0.10000000149011612, where debug gives 0.1.
std::string json(float value) { return json_f64(static_cast<double>(value)); }

std::string json_f64(double wide) {
    if (!std::isfinite(wide)) return "null";
    double magnitude = std::fabs(wide);
    // The lower limit is ten times smaller than in debug: 0.00005 stays "0.00005" here but is
    // "5e-5" there.
    if (magnitude != 0.0 && (magnitude < 1e-5 || magnitude >= 1e16))
        return compact_exponent(to_chars_text(wide, std::chars_format::scientific));
    std::string text = plain_shortest(wide);
    return has_point(text) ? text : text + ".0";
}

std::string fixed(double value, int digits) {
    if (!std::isfinite(value)) return special(value);
    // The largest double has 309 digits before the point, so with sign and point there is room for
    // 89 decimals; digits must stay within that for such values.
    std::array<char, 400> buffer{};
    auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, digits);
    return std::string(buffer.data(), end);
}

std::string rounded(double value, int digits) {
    if (!std::isfinite(value)) return "null";
    if (std::fabs(value) >= 1e15) return json_f64(value);  // beyond the digits an f64 holds exactly
    std::string text = fixed(value, digits);
    // With digits of 0 there is no point, and trimming zeros would eat into the integer: "100"
    // would shrink to "1".
    if (text.find('.') == std::string::npos) return text + ".0";
    std::size_t end = text.find_last_not_of('0');
    // "2.500" is cut after the 5. In "3.000" the last character that is not a zero is the point
    // itself, so one zero is kept, giving "3.0".
    if (text[end] == '.') ++end;  // one digit stays after the point
    text.erase(end + 1);
    return text;
}

}  // namespace velmora::number_text
