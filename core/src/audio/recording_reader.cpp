#include "audio/recording_reader.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "audio/wav_reader.hpp"
#include "base/files.hpp"
#include "platform/sound_file.hpp"

namespace velmora::audio {
namespace {

// Values decoded at a time by libsndfile (all channels counted): a few seconds of audio.
constexpr std::size_t kPieceValues = 1 << 18;

bool at(const std::uint8_t* head, std::size_t size, std::size_t offset, const char* bytes) {
    const std::size_t n = std::strlen(bytes);
    return size >= offset + n && std::memcmp(head + offset, bytes, n) == 0;
}

// An MPEG audio frame header: eleven set sync bits, a layer (not the reserved 00) and a bitrate
// index that is neither free-form nor the invalid 1111.
bool mpeg_frame(const std::uint8_t* head, std::size_t size) {
    if (size < 3 || head[0] != 0xFF || (head[1] & 0xE0) != 0xE0) return false;
    if ((head[1] & 0x06) == 0 || (head[1] & 0x18) == 0x08) return false;  // layer, version reserved
    const unsigned bitrate = head[2] >> 4;
    return bitrate != 0 && bitrate != 0xF;
}

// Reads up to `size` bytes from the start of the file.
Result<std::size_t> read_head(int fd, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(EngineError::audio_decode(files::os_error_text(errno)));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// AIFF and RF64 state the length of their whole container, as WAV does; libsndfile reads a file cut
// short up to its cut as if it were whole, so a header that claims more than the file holds fails
// here, as a WAV file's does. (A lossy stream carries no such length: it is read up to its cut.)
Status check_container_length(const std::string& format, const std::uint8_t* head, std::size_t size,
                              std::uint64_t file_size) {
    std::uint64_t declared = 0;
    if (format == "AIFF" && size >= 8) {
        const std::uint32_t form = (std::uint32_t{head[4]} << 24) | (std::uint32_t{head[5]} << 16) |
                                   (std::uint32_t{head[6]} << 8) | std::uint32_t{head[7]};
        if (form == 0 || form == 0xFFFFFFFF) return ok();  // a placeholder, not a length
        declared = std::uint64_t{form} + 8;
    } else if (format == "RF64" && size >= 28 && at(head, size, 12, "ds64")) {
        for (int i = 7; i >= 0; --i) declared = (declared << 8) | head[20 + i];  // the RIFF size, 64 bits
        if (declared == 0 || declared == ~std::uint64_t{0}) return ok();
        declared += 8;
    } else {
        return ok();
    }
    if (declared > file_size)
        return fail(EngineError::audio_decode(format + ": the file ends after " + std::to_string(file_size) +
                                              " of the " + std::to_string(declared) + " bytes its header declares"));
    return ok();
}

bool has_wav_extension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".wav" || extension == ".wave";
}

}  // namespace

std::string recognise_format(const std::uint8_t* head, std::size_t size) {
    if (at(head, size, 0, "RIFF") && at(head, size, 8, "WAVE")) return "WAV";
    if (at(head, size, 0, "fLaC")) return "FLAC";
    if (at(head, size, 0, "OggS")) return "Ogg";
    if (at(head, size, 0, "ID3") || mpeg_frame(head, size)) return "MP3";
    if (at(head, size, 0, "FORM") && (at(head, size, 8, "AIFF") || at(head, size, 8, "AIFC"))) return "AIFF";
    if (at(head, size, 0, "RF64") && at(head, size, 8, "WAVE")) return "RF64";
    // Known formats the engine does not read, named in the error of a file that holds one.
    if (at(head, size, 4, "ftyp")) return "unread:M4A/MP4 audio";
    if (at(head, size, 0, "\x30\x26\xB2\x75")) return "unread:WMA (ASF)";
    if (size >= 2 && head[0] == 0xFF && (head[1] & 0xF6) == 0xF0) return "unread:AAC (ADTS)";
    if (at(head, size, 0, "#!AMR")) return "unread:AMR";
    if (at(head, size, 0, "BW64") && at(head, size, 8, "WAVE")) return "unread:BW64";
    return "";
}

struct RecordingReader::State {
    std::optional<wav::MonoReader> wav;
    files::RegularFile file;  // what libsndfile reads from
    std::optional<sound_file::File> sound;
    std::string format;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint64_t frames_read = 0;
    std::vector<std::int32_t> integers;
    std::vector<float> floats;
};

RecordingReader::RecordingReader() = default;
RecordingReader::RecordingReader(RecordingReader&&) noexcept = default;
RecordingReader& RecordingReader::operator=(RecordingReader&&) noexcept = default;
RecordingReader::~RecordingReader() = default;

Result<RecordingReader> RecordingReader::open(const std::filesystem::path& path) {
    RecordingReader reader;
    reader.state_ = std::make_unique<State>();
    State& s = *reader.state_;
    Result<files::RegularFile> file = files::open_regular(path);
    if (!file) return fail(EngineError::audio_decode(file.error().message()));
    std::uint8_t head[36];
    VELMORA_ASSIGN_OR_RETURN(std::size_t got, read_head(file->handle.fd(), head, sizeof head));
    std::string format = recognise_format(head, got);
    if (format.rfind("unread:", 0) == 0)
        return fail(EngineError::audio_decode(format.substr(7) + " is not a format the engine reads (it reads " +
                                              kFormatsRead + ")"));
    if (format.empty() && !has_wav_extension(path))
        // A file named as another format holds none the engine knows: the WAV reader's complaint
        // ("not a RIFF/WAVE file") would only puzzle its owner.
        return fail(EngineError::audio_decode(got == 0 ? std::string("the file is empty")
                                                       : std::string("not a recording in a format the engine reads (") +
                                                             kFormatsRead + ")"));
    if (format.empty() || format == "WAV") {
        // The WAV reader has the texts for whatever is wrong with the file. (The head was read with
        // pread: the file is still at its start.)
        VELMORA_ASSIGN_OR_RETURN(wav::MonoReader wav, wav::MonoReader::open(std::move(*file)));
        s.format = "WAV";
        s.sample_rate = wav.format().sample_rate;
        s.channels = wav.format().channels;
        s.wav.emplace(std::move(wav));
        return reader;
    }
    s.file = std::move(*file);
    VELMORA_TRY(check_container_length(format, head, got, s.file.size));
    VELMORA_ASSIGN_OR_RETURN(sound_file::File sound, sound_file::File::open(s.file.handle.fd(), s.file.size, format));
    const sound_file::Info& info = sound.info();
    s.format = info.format;
    if (info.sample_rate > wav::kMaxSampleRate || info.sample_rate < wav::kMinSampleRate)
        return fail(EngineError::audio_decode(info.format + ": sample rate " + std::to_string(info.sample_rate) +
                                              " Hz is outside the supported range of " +
                                              std::to_string(wav::kMinSampleRate) + " to " +
                                              std::to_string(wav::kMaxSampleRate) + " Hz"));
    s.sample_rate = info.sample_rate;
    s.channels = info.channels;
    s.sound.emplace(std::move(sound));
    return reader;
}

bool RecordingReader::is_wav() const { return state_->wav.has_value(); }
std::uint32_t RecordingReader::sample_rate() const { return state_->sample_rate; }
std::uint16_t RecordingReader::channels() const { return state_->channels; }
bool RecordingReader::interrupted() const { return state_->wav && state_->wav->interrupted(); }

namespace {

// Appends each frame's channel mean, as the WAV reader forms it: the channels' f32 values summed
// in order, then divided by their count.
template <typename Sample, typename Scale>
void append_means(const Sample* values, std::size_t frames, std::size_t channels, Scale scale,
                  std::vector<float>& out) {
    const float divisor = static_cast<float>(channels);
    const std::size_t at = out.size();
    out.resize(at + frames);
    float* mono = out.data() + at;
    for (std::size_t i = 0; i < frames; ++i) {
        const Sample* frame = values + i * channels;
        if (channels == 1) {
            mono[i] = scale(frame[0]);
            continue;
        }
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += scale(frame[c]);
        mono[i] = sum / divisor;
    }
}

}  // namespace

Result<bool> RecordingReader::next(std::vector<float>& out) {
    State& s = *state_;
    if (s.wav) return s.wav->next(out);
    const std::size_t channels = s.channels;
    const std::size_t frames = std::max<std::size_t>(1, kPieceValues / channels);
    if (s.sound->info().integer_bits != 0) {
        // Integers arrive with the sample's bits at the top of 32: over 2^31 they are the WAV
        // reader's v / 2^(bits - 1), exactly (both are powers of two applied to exact values).
        s.integers.resize(frames * channels);
        VELMORA_ASSIGN_OR_RETURN(std::size_t got, s.sound->read_integers(s.integers.data(), frames));
        append_means(
            s.integers.data(), got, channels, [](std::int32_t v) { return static_cast<float>(v) / 2147483648.0f; },
            out);
        return counted(got);
    }
    s.floats.resize(frames * channels);
    VELMORA_ASSIGN_OR_RETURN(std::size_t got, s.sound->read_floats(s.floats.data(), frames));
    for (std::size_t i = 0; i < got * channels; ++i)
        if (!std::isfinite(s.floats[i]))
            return fail(EngineError::audio_decode(s.format + ": the file holds non-finite samples"));
    append_means(
        s.floats.data(), got, channels, [](float v) { return v; }, out);
    return counted(got);
}

// libsndfile ends a FLAC stream that stops early (a card pulled while the file was written) as if
// it were whole: its stream info's length tells.
Result<bool> RecordingReader::counted(std::size_t got) {
    State& s = *state_;
    s.frames_read += got;
    if (got > 0) return true;
    const std::uint64_t declared = s.sound->info().declared_frames;
    if (declared != 0 && s.frames_read < declared)
        return fail(EngineError::audio_decode(s.format + ": the file ends after " + std::to_string(s.frames_read) +
                                              " of the " + std::to_string(declared) + " frames its header declares"));
    return false;
}

}  // namespace velmora::audio
