// Day or night from the mean luminance of a coarse sample of the picture.
#include "velmora/day_night.hpp"

#include "platform/image_codec.hpp"

namespace velmora {

Result<DayNight> classify_day_night(const std::uint8_t* data, std::size_t size) {
    // Every 8th row of every 8th column: a row sink that keeps only the sums it needs.
    class SampleSink final : public image_codec::RowSink {
       public:
        Status begin(std::uint32_t width, std::uint32_t) override {
            width_ = width;
            return ok();
        }
        void row(const std::uint8_t* rgb) override {
            if (y_++ % 8 != 0) return;
            for (std::uint32_t x = 0; x < width_; x += 8) {
                const std::uint8_t* p = rgb + 3 * static_cast<std::size_t>(x);
                sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
                ++count;
            }
        }
        double sum = 0.0;
        std::uint64_t count = 0;

       private:
        std::uint32_t width_ = 0, y_ = 0;
    } sink;
    VELMORA_TRY(image_codec::decode_rows(data, size, sink));
    DayNight result;
    result.mean_brightness = sink.count == 0 ? 0.0f : static_cast<float>(sink.sum / static_cast<double>(sink.count));
    result.is_night = result.mean_brightness <= 85.0f;
    return result;
}

}  // namespace velmora
