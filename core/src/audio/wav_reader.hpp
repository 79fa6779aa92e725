// A strict reader of RIFF/WAVE files: the plain and the extensible format header, integer PCM of
// 8, 16, 24 and 32 bits and 32-bit IEEE float. It decodes straight into mono f32 (frames mixed by
// the mean of their channels), reading the data in bounded pieces: a header that claims more data
// than the file holds never makes it allocate the claim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/files.hpp"
#include "velmora/error.hpp"

namespace velmora::wav {

// The source rates accepted: ultrasonic bat recorders run at up to 768 kHz, and nothing real
// records below 1 kHz. Outside them a header is refused before anything is resampled: a rate near
// 2^32 would make one resampler chunk hundreds of millions of frames, and a rate of a few Hz would
// make upsampling multiply a small file into gigabytes. A rate of 0 is left to the loader, which
// has its own message for it.
inline constexpr std::uint32_t kMaxSampleRate = 768'000;
inline constexpr std::uint32_t kMinSampleRate = 1'000;

struct Format {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits = 0;
    bool is_float = false;
};

struct MonoAudio {
    std::vector<float> samples;  // one value per frame
    Format format;
    bool interrupted = false;  // its sizes were placeholders: read to the end of the file
};

// Errors are AudioDecode errors whose texts name what is wrong with the file.
Result<MonoAudio> read_mono(const std::filesystem::path& path);
Result<MonoAudio> decode_mono(const std::uint8_t* data, std::size_t size);

// A WAV file read a piece at a time (a few MiB of the file each), with the values and errors of
// read_mono: its header when opened, then its frames as their channels' means.
class MonoReader {
   public:
    // `file` is a regular file opened for reading (files::open_regular), at its start.
    static Result<MonoReader> open(files::RegularFile file);
    MonoReader(MonoReader&&) noexcept;
    MonoReader& operator=(MonoReader&&) noexcept;
    ~MonoReader();

    const Format& format() const;
    bool interrupted() const;  // its sizes were placeholders: read to the end of the file
    // Appends the frames of the next piece to `out`; false once the data has been read.
    Result<bool> next(std::vector<float>& out);

   private:
    MonoReader();
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velmora::wav
