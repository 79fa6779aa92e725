// The day/night test of a picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmora/error.hpp"

namespace velmora {

struct DayNight {
    float mean_brightness = 0;
    bool is_night = false;
};

// Mean luminance of every 8th pixel of every 8th row of the encoded picture; night at or below 85.
Result<DayNight> classify_day_night(const std::uint8_t* data, std::size_t size);

}  // namespace velmora
