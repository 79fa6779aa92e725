// libFuzzer target: arbitrary bytes as the start of a JPEG or PNG file through the EXIF reader,
// which must never read outside them and never fail, whatever the offsets and counts claim.
#include <cstddef>
#include <cstdint>

#include "vision/exif_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const velmora::CaptureMetadata meta = velmora::read_capture_metadata(data, size);
    if (meta.datetime) {
        volatile char first = (*meta.datetime)[0];
        (void)first;
    }
    return 0;
}
