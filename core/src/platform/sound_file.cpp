#include "platform/sound_file.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

#include "base/files.hpp"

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

// The file as libsndfile's virtual I/O sees it: positioned reads on the caller's descriptor. (Given
// the descriptor itself, libsndfile 1.2.0 closes it when an open fails, whatever it is told, and
// the caller's own close then shuts whatever file another thread opened under that number since.)
struct Source {
    int fd = -1;
    sf_count_t size = 0;
    sf_count_t at = 0;
    int error = 0;  // the errno of a failed read, reported by the read that met it
};

sf_count_t source_length(void* user) { return static_cast<Source*>(user)->size; }

sf_count_t source_seek(sf_count_t offset, int whence, void* user) {
    Source& s = *static_cast<Source*>(user);
    const sf_count_t base = whence == SEEK_CUR ? s.at : whence == SEEK_END ? s.size : 0;
    if (offset < -base || offset > std::numeric_limits<sf_count_t>::max() - base) return -1;
    s.at = base + offset;
    return s.at;
}

sf_count_t source_read(void* out, sf_count_t count, void* user) {
    Source& s = *static_cast<Source*>(user);
    sf_count_t done = 0;
    while (done < count && s.at < s.size) {
        const ssize_t got = ::pread(s.fd, static_cast<char*>(out) + done, static_cast<std::size_t>(count - done),
                                    static_cast<off_t>(s.at));
        if (got < 0) {
            if (errno == EINTR) continue;
            s.error = errno;
            break;
        }
        if (got == 0) break;
        done += got;
        s.at += got;
    }
    return done;
}

sf_count_t source_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t source_tell(void* user) { return static_cast<Source*>(user)->at; }

}  // namespace

struct File::State {
    Source source;  // where the handle reads; lives as long as it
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

Result<File> File::open(int fd, std::uint64_t size, const std::string& format) {
    File file;
    file.state_ = std::make_unique<State>();
    Source& source = file.state_->source;
    source.fd = fd;
    source.size = static_cast<sf_count_t>(std::min<std::uint64_t>(size, std::numeric_limits<sf_count_t>::max()));
    static SF_VIRTUAL_IO io{source_length, source_seek, source_read, source_write, source_tell};
    SF_INFO info{};
    {
        // A failed open leaves its error in one variable of the library's for the whole process,
        // read back by sf_strerror(nullptr): opens are taken one at a time so that each reads its own.
        static std::mutex opening;
        std::lock_guard<std::mutex> lock(opening);
        file.state_->handle = sf_open_virtual(&io, SFM_READ, &info, &source);
        if (!file.state_->handle) {
            if (source.error != 0) return fail(bad(format, files::os_error_text(source.error)));
            return fail(bad(format, sf_strerror(nullptr)));
        }
    }
    Info& out = file.state_->info;
    out.format = format_name(info.format, format);
    if (info.channels <= 0 || info.channels > std::numeric_limits<std::uint16_t>::max())
        return fail(bad(out.format, "the file declares " + std::to_string(info.channels) + " channels"));
    if (info.samplerate <= 0) return fail(bad(out.format, "the file declares no sample rate"));
    out.channels = static_cast<std::uint16_t>(info.channels);
    out.sample_rate = static_cast<std::uint32_t>(info.samplerate);
    out.integer_bits = integer_bits(info.format);
    // A FLAC whose writer could not seek back leaves the length 0, which libsndfile reports as the
    // largest count there is: unknown, not declared.
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && info.frames > 0 &&
        info.frames != std::numeric_limits<sf_count_t>::max())
        out.declared_frames = static_cast<std::uint64_t>(info.frames);
    return file;
}

const Info& File::info() const { return state_->info; }

namespace {

template <typename Sample, typename ReadFn>
Result<std::size_t> read_frames(SNDFILE* handle, Source& source, const Info& info, Sample* out, std::size_t frames,
                                ReadFn read) {
    const sf_count_t got = read(handle, out, static_cast<sf_count_t>(frames));
    if (source.error != 0) return fail(bad(info.format, files::os_error_text(source.error)));
    if (got < 0 || sf_error(handle) != SF_ERR_NO_ERROR) return fail(bad(info.format, sf_strerror(handle)));
    return static_cast<std::size_t>(got);
}

}  // namespace

Result<std::size_t> File::read_integers(std::int32_t* out, std::size_t frames) {
    return read_frames(state_->handle, state_->source, state_->info, out, frames, sf_readf_int);
}

Result<std::size_t> File::read_floats(float* out, std::size_t frames) {
    return read_frames(state_->handle, state_->source, state_->info, out, frames, sf_readf_float);
}

}  // namespace velmora::sound_file
