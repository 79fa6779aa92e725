// A recording file of any format the engine reads, as mono f32 frames a piece at a time. The format
// is told by the file's first bytes, never by its name: RIFF/WAVE goes to the WAV reader of our own
// (wav_reader.hpp), FLAC, Ogg (Vorbis, Opus), MP3, AIFF and RF64 to libsndfile. Integer samples are
// scaled and channels mixed exactly as the WAV reader does it, so a lossless copy of a WAV file
// gives the same samples bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velmora/error.hpp"

namespace velmora::audio {

// What a file's first bytes (at least 12 of them when the file has them) say it is: "WAV" for
// RIFF/WAVE, a libsndfile format's name ("FLAC", "Ogg", "MP3", "AIFF", "RF64"), the name of a known
// format the engine does not read prefixed with "unread:" ("unread:M4A/MP4 audio"), or "" when
// nothing is recognised.
std::string recognise_format(const std::uint8_t* head, std::size_t size);

// Every format the engine reads, for texts that list them.
inline constexpr const char* kFormatsRead = "WAV, FLAC, Ogg Vorbis, Ogg Opus, MP3, AIFF and RF64";

class RecordingReader {
   public:
    // Errors are AudioDecode: the WAV reader's own texts for a WAV file (and for a file named .wav
    // whose bytes are not recognised at all, as before other formats were read), texts that start
    // with the format's name for the others.
    static Result<RecordingReader> open(const std::filesystem::path& path);
    RecordingReader(RecordingReader&&) noexcept;
    RecordingReader& operator=(RecordingReader&&) noexcept;
    ~RecordingReader();

    bool is_wav() const;
    std::uint32_t sample_rate() const;
    std::uint16_t channels() const;
    bool interrupted() const;  // a WAV file whose sizes were placeholders: read to its end
    // Appends the next piece's frames as their channels' means; false once the file is read.
    Result<bool> next(std::vector<float>& out);

   private:
    RecordingReader();
    Result<bool> counted(std::size_t frames);
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velmora::audio
