// Every text form in which the system prints a number. Messages, representations and
// documents take their numbers from here, never from streams or std::to_string.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::number_text {

// Shortest text that reads back to the same f32, plain notation, no ".0" on whole numbers;
// "NaN", "inf", "-inf". Used inside error messages.
std::string display(float value);

// Shortest round-trip text with at least one digit after the point; exponent form below 1e-4
// and from 1e16 up ("1e-5", "1.5e16"). Used where an enumeration value is shown with its fields.
std::string debug(float value);

// The f32 widened to f64, shortest text that reads back to the same f64; ".0" on integral
// values; exponent form outside [1e-5, 1e16); "null" for NaN and infinities.
std::string json(float value);

// json() for an f64 computed from f32 values (a width, a pixel coordinate).
std::string json_f64(double value);

// Correctly rounded to `digits` decimals, trailing zeros cut but one digit kept after the point
// ("0.12", "1.0"): the text Python gives for round(value, digits). "null" when not finite.
std::string rounded(double value, int digits);

// Exactly `digits` digits after the point, correctly rounded from the exact binary value.
std::string fixed(double value, int digits);

}  // namespace velmora::number_text
