// Capture metadata of a picture, read from its EXIF block without decoding the picture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velmora/error.hpp"

namespace velmora {

struct CaptureMetadata {
    // ISO 8601 local time as the camera wrote it ("2026-06-12T21:04:05"), with the fraction of
    // SubSecTimeOriginal and the offset of OffsetTimeOriginal when they are there; from
    // DateTimeOriginal, else DateTimeDigitized, else DateTime.
    std::optional<std::string> datetime;
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::uint16_t> orientation;  // 1 to 8
    std::optional<std::string> problem;        // why EXIF that is there could not be read
};

// How a picture file's EXIF Orientation is taken: ignored (the pixels as they are stored, what the
// library's calls analyse) or applied (the picture turned and mirrored as it is displayed, what
// the command-line tool analyses by default).
enum class ExifOrientation : std::uint8_t { Ignore, Apply };

// Fails only when the file cannot be read (not found, not a regular file); EXIF that cannot be
// read gives no values, a `problem` and a warning naming the file, never a failure.
Result<CaptureMetadata> read_capture_metadata(const std::filesystem::path& path);

}  // namespace velmora
