#include "platform/sound_file.hpp"

#include <sndfile.h>

#include <limits>
#include <mutex>

namespace velmora::sound_file {
namespace {

EngineError bad(const std::string& format, const std::string& text) {
    return EngineError::audio_decode(format + ": " + text);
}

// The name of what libsndfile opened, from its major format and its encoding.
std::string format_name(int format, const std::string& recognised) {
    const int major = format & SF_FORMAT_TYPEMASK, sub = format & SF_FORMAT_SUBMASK;
    switch (major) {
        case SF_FORMAT_FLAC:
            return "FLAC";
        case SF_FORMAT_OGG:
            if (sub == SF_FORMAT_VORBIS) return "Ogg Vorbis";
            if (sub == SF_FORMAT_OPUS) return "Ogg Opus";
            if (sub == SF_FORMAT_FLAC) return "Ogg FLAC";
            return "Ogg";
        case SF_FORMAT_MPEG:
            if (sub == SF_FORMAT_MPEG_LAYER_I) return "MPEG audio layer I";
            if (sub == SF_FORMAT_MPEG_LAYER_II) return "MPEG audio layer II";
            return "MP3";
        case SF_FORMAT_AIFF:
            return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE ? "AIFF-C (float)" : "AIFF";
        case SF_FORMAT_RF64:
            return "RF64";
        default:
            return recognised;
    }
}

// The bits of integer PCM encodings; 0 for the rest, which are read as floats.
std::uint16_t integer_bits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 8;
        case SF_FORMAT_PCM_16:
            return 16;
        case SF_FORMAT_PCM_24:
            return 24;
        case SF_FORMAT_PCM_32:
            return 32;
        default:
            return 0;
    }
}

}  // namespace

std::string library_version() { return sf_version_string(); }

struct File::State {
    SNDFILE* handle = nullptr;
    Info info;
    ~State() {
        if (handle) sf_close(handle);
    }
};

File::File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Result<File> File::open(int fd, const std::string& format) {
    File file;
    file.state_ = std::make_unique<State>();
    SF_INFO info{};
    {
        // A failed open leaves its error in one variable of the library's for the whole process,
        // read back by sf_strerror(nullptr): opens are taken one at a time so that each reads its own.
        static std::mutex opening;
        std::lock_guard<std::mutex> lock(opening);
        // The descriptor stays the caller's (close_desc 0): it was opened as a regular file only.
        file.state_->handle = sf_open_fd(fd, SFM_READ, &info, 0);
        if (!file.state_->handle) return fail(bad(format, sf_strerror(nullptr)));
    }
    Info& out = file.state_->info;
    out.format = format_name(info.format, format);
    if (info.channels <= 0 || info.channels > std::numeric_limits<std::uint16_t>::max())
        return fail(bad(out.format, "the file declares " + std::to_string(info.channels) + " channels"));
    if (info.samplerate <= 0) return fail(bad(out.format, "the file declares no sample rate"));
    out.channels = static_cast<std::uint16_t>(info.channels);
    out.sample_rate = static_cast<std::uint32_t>(info.samplerate);
    out.integer_bits = integer_bits(info.format);
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && info.frames > 0)
        out.declared_frames = static_cast<std::uint64_t>(info.frames);
    return file;
}

const Info& File::info() const { return state_->info; }

namespace {

template <typename Sample, typename ReadFn>
Result<std::size_t> read_frames(SNDFILE* handle, const Info& info, Sample* out, std::size_t frames, ReadFn read) {
    const sf_count_t got = read(handle, out, static_cast<sf_count_t>(frames));
    if (got < 0 || sf_error(handle) != SF_ERR_NO_ERROR) return fail(bad(info.format, sf_strerror(handle)));
    return static_cast<std::size_t>(got);
}

}  // namespace

Result<std::size_t> File::read_integers(std::int32_t* out, std::size_t frames) {
    return read_frames(state_->handle, state_->info, out, frames, sf_readf_int);
}

Result<std::size_t> File::read_floats(float* out, std::size_t frames) {
    return read_frames(state_->handle, state_->info, out, frames, sf_readf_float);
}

}  // namespace velmora::sound_file
