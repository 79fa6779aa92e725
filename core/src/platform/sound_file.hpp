// Recordings in the formats beyond WAV (FLAC, Ogg Vorbis, Ogg Opus, MP3, AIFF, RF64), decoded by
// libsndfile. Only this adapter sees the library: it hands out interleaved frames as the file holds
// them (integers for integer PCM, floats for everything else) and leaves scaling and mixing to the
// audio layer, which does both exactly as it does for WAV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "velmora/error.hpp"

namespace velmora::sound_file {

struct Info {
    std::string format;  // "FLAC", "Ogg Vorbis", "Ogg Opus", "MP3", "AIFF", ...
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    // Integer PCM samples, delivered as signed 32-bit values with the sample's bits at the top (a
    // 16-bit value v as v * 2^16); 0 for formats delivered as floats (lossy codecs, float PCM).
    std::uint16_t integer_bits = 0;
    // The frames a header of the format states exactly (FLAC's stream info); 0 when the format
    // only estimates them or the file does not say.
    std::uint64_t declared_frames = 0;
};

// An open recording. Not shareable between threads; any number may be open at once.
class File {
   public:
    // Opens the recording on `fd` (a regular file of `size` bytes), which stays the caller's and
    // must stay open while the File lives: libsndfile reads it through positioned reads of ours,
    // never owning or closing it. `format` names the format the caller recognised, for the texts
    // of the errors: every error is AudioDecode and starts with it ("FLAC: ...").
    static Result<File> open(int fd, std::uint64_t size, const std::string& format);
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    ~File();

    const Info& info() const;
    // Read up to `frames` frames (frames * channels values) into `out`; the number read, 0 at the
    // end. A decoding error fails the read that meets it.
    Result<std::size_t> read_integers(std::int32_t* out, std::size_t frames);
    Result<std::size_t> read_floats(float* out, std::size_t frames);

   private:
    File();
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velmora::sound_file
