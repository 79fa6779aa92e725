// libFuzzer target: arbitrary bytes as an encoded picture through load_image (JPEG and PNG
// decoding into 8-bit RGB, or an error).
#include <cstddef>
#include <cstdint>

#include "vision/image_preprocess.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto image = velmora::load_image(velmora::ImageSource::from_encoded({data, size}));
    if (image && image->width > 0 && image->height > 0) {
        // Touch the first and last pixel: the decoder must have filled the whole buffer it returned.
        volatile std::uint8_t first = image->pixels.data()[0];
        volatile std::uint8_t last = image->pixels.data()[image->pixels.size() - 1];
        (void)first;
        (void)last;
    }
    return 0;
}
