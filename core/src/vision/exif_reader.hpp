// Capture metadata of a picture from its EXIF block, without decoding the picture: the capture
// time, the camera and the orientation. A JPEG carries EXIF in an APP1 segment, a PNG in an eXIf
// chunk; both hold a TIFF structure (either byte order) whose IFD0 and EXIF sub-IFD are read.
// Every offset and count is checked against the bytes at hand: hostile or damaged EXIF gives no
// values and a `problem`, never a failure of the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "velmora/capture.hpp"

namespace velmora {

// From the start of an encoded JPEG or PNG file (the EXIF block lies before the image data).
CaptureMetadata read_capture_metadata(const std::uint8_t* data, std::size_t size);

// The same for the bytes of the file at `path`, with a warning naming the file when its EXIF is
// there but cannot be read.
CaptureMetadata capture_metadata_of_file(const std::uint8_t* data, std::size_t size, const std::filesystem::path& path);

}  // namespace velmora
