#include "audio/wav_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "base/files.hpp"

namespace velmora::wav {
namespace {

// Bytes read and converted at a time: large enough for one bulk read per few seconds of audio,
// small enough that the raw bytes are never held beside the whole decoded recording.
constexpr std::size_t kPieceBytes = 4u << 20;

// Callers pass the detail alone; the AudioDecode factory puts its own prefix in front of it.
EngineError bad(const std::string& text) { return EngineError::audio_decode(text); }

// Where the bytes come from: an open file or a buffer in memory.
class ByteSource {
   public:
    virtual ~ByteSource() = default;
    // Reads up to n bytes; fewer only at the end of the data.
    virtual Result<std::size_t> read(std::uint8_t* out, std::size_t n) = 0;
    // Bytes between the current position and the end; skip() and decode() hold the sizes a header
    // claims against it.
    virtual std::uint64_t remaining() const = 0;

    // Turns a short read into an error naming `what`, while an error from read() itself is passed
    // on unchanged.
    Status read_exact(std::uint8_t* out, std::size_t n, const char* what) {
        VELMORA_ASSIGN_OR_RETURN(std::size_t got, read(out, n));
        if (got != n) return fail(bad(std::string("file ends inside the ") + what));
        return ok();
    }
    // The size is compared with remaining() first, so a chunk that claims too much fails before
    // anything is consumed. The bytes are then read and dropped: 10000 of them go in steps of
    // 4096, 4096 and 1808.
    Status skip(std::uint64_t n, const char* what) {
        if (n > remaining()) return fail(bad(std::string("the ") + what + " extends past the end of the file"));
        std::uint8_t scratch[4096];
        while (n > 0) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch));
            VELMORA_TRY(read_exact(scratch, step, what));
            n -= step;
        }
        return ok();
    }
};

// Borrows the caller's buffer, which must outlive this object. Its read() has no failure of its
// own; at the end it just returns fewer bytes, down to 0.
class MemorySource final : public ByteSource {
   public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    Result<std::size_t> read(std::uint8_t* out, std::size_t n) override {
        const std::size_t step = std::min(n, size_ - at_);
        // An empty buffer may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (step > 0) std::memcpy(out, data_ + at_, step);
        at_ += step;
        return step;
    }
    std::uint64_t remaining() const override { return size_ - at_; }

   private:
    const std::uint8_t* data_;
    std::size_t size_, at_ = 0;
};

class FileSource final : public ByteSource {
   public:
    // Regular files only, opened without blocking: a FIFO named like a recording cannot stall a batch.
    Status open(const std::filesystem::path& path) {
        Result<files::RegularFile> file = files::open_regular(path);
        if (!file) return fail(bad(file.error().message()));
        adopt(std::move(*file));
        return ok();
    }
    void adopt(files::RegularFile file) { file_ = std::move(file); }
    Result<std::size_t> read(std::uint8_t* out, std::size_t n) override {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::read(file_.handle.fd(), out + done, n - done);
            if (got < 0) {
                if (errno == EINTR) continue;
                return fail(bad(files::os_error_text(errno)));
            }
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        at_ += done;
        return done;
    }
    std::uint64_t remaining() const override { return file_.size > at_ ? file_.size - at_ : 0; }

   private:
    files::RegularFile file_;
    std::uint64_t at_ = 0;
};

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before shifting, since a top byte of 0x80 or more shifted by 24 would not
// fit a signed int. Bytes 44 AC 00 00 give 0xAC44, which is 44100.
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;
// The GUID tail shared by KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT; its first two bytes are the
// format code.
constexpr std::uint8_t kSubtypeTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// `p` must hold `size` bytes; the length is checked before the fields at each depth are touched.
// What passes has at least one channel and a sample width of 1 to 4 whole bytes, so decode() can
// divide by the sample and frame sizes.
Result<Format> parse_fmt(const std::uint8_t* p, std::uint32_t size) {
    if (size < 16) return fail(bad("fmt chunk of " + std::to_string(size) + " bytes is too short"));
    std::uint16_t code = u16(p);
    Format f;
    f.channels = u16(p + 2);
    f.sample_rate = u32(p + 4);
    const std::uint16_t block_align = u16(p + 12);
    f.bits = u16(p + 14);
    if (code == kExtensible) {
        // The sub-format occupies bytes 24 to 39, hence the minimum of 40.
        if (size < 40) return fail(bad("extensible fmt chunk of " + std::to_string(size) + " bytes is too short"));
        if (std::memcmp(p + 26, kSubtypeTail, sizeof kSubtypeTail) != 0)
            return fail(bad("unsupported WAV encoding: unknown extensible sub-format"));
        // The real code replaces the extensible marker, so the checks below treat both header
        // forms alike.
        code = u16(p + 24);
    }
    if (code != kPcm && code != kFloat)
        return fail(bad("unsupported WAV encoding: format code " + std::to_string(code)));
    f.is_float = code == kFloat;
    if (f.channels == 0) return fail(bad("WAV header declares zero channels"));
    if (f.is_float ? f.bits != 32 : (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32))
        return fail(bad("unsupported WAV encoding: " + std::to_string(f.bits) + "-bit " +
                        (f.is_float ? "float" : "integer") + " samples"));
    // Computed in 32 bits so that a large product cannot wrap into a match: 2 channels of 24 bits
    // need 2 x 3 = 6, while 65535 channels of 32 bits need 262140, which no 16-bit field can
    // equal.
    const std::uint32_t expected_align = static_cast<std::uint32_t>(f.channels) * (f.bits / 8);
    if (block_align != expected_align)
        return fail(bad("WAV block alignment " + std::to_string(block_align) + " does not match " +
                        std::to_string(f.channels) + " channel(s) of " + std::to_string(f.bits) + " bits"));
    if (f.sample_rate > kMaxSampleRate || (f.sample_rate != 0 && f.sample_rate < kMinSampleRate))
        return fail(bad("WAV sample rate " + std::to_string(f.sample_rate) + " Hz is outside the supported range of " +
                        std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) + " Hz"));
    return f;
}

// One sample of `bits` little-endian bytes as f32, scaled as the loader prescribes.
inline float integer_sample(const std::uint8_t* p, std::uint16_t bits) {
    switch (bits) {
        case 8:
            // Eight-bit samples are unsigned with silence at 128: 0 becomes -1.0, 128 becomes 0.0
            // and 255 becomes 0.9921875.
            return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
        case 24: {
            // The three bytes are placed at the top of the word and shifted back down, which
            // carries the sign along: FF FF FF becomes 0xFFFFFF00 and then -1.
            const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                             static_cast<std::uint32_t>(p[1]) << 16 |
                                                             static_cast<std::uint32_t>(p[2]) << 24) >>
                                   8;
            return static_cast<float>(v) / 8388608.0f;
        }
        case 32:
            return static_cast<float>(static_cast<std::int32_t>(u32(p))) / 2147483648.0f;
    }
    // Not reached from append_frames, which converts 16-bit samples itself; parse_fmt admits no
    // further widths.
    return 0.0f;
}

// Decodes `frames` whole frames from `bytes` and appends their channel means to `out`.
Status append_frames(const std::uint8_t* bytes, std::size_t frames, const Format& f, std::vector<float>& out) {
    const std::size_t width = f.bits / 8, channels = f.channels;
    const float divisor = static_cast<float>(channels);
    // Written in place: a push_back a sample is a call a sample where the compiler does not inline it.
    const std::size_t at = out.size();
    out.resize(at + frames);
    float* mono = out.data() + at;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint8_t* frame = bytes + i * width * channels;
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
            const std::uint8_t* p = frame + c * width;
            float v;
            if (f.is_float) {
                std::memcpy(&v, p, 4);
                if (!std::isfinite(v)) {
                    out.resize(at);
                    return fail(bad("WAV file holds non-finite float samples"));
                }
            } else if (f.bits == 16) {
                v = static_cast<float>(static_cast<std::int16_t>(u16(p))) * (1.0f / 32768.0f);
            } else {
                v = integer_sample(p, f.bits);
            }
            if (channels == 1) {
                sum = v;
            } else {
                sum += v;
            }
        }
        mono[i] = channels == 1 ? sum : sum / divisor;
    }
    return ok();
}

// A recorder that stops without finishing its file (a flat battery) leaves the sizes it writes at
// the end as placeholders: 0xFFFFFFFF, or 0, in both the RIFF header and the data chunk.
bool placeholder(std::uint32_t size) { return size == 0xFFFFFFFFu || size == 0u; }

// The header up to the start of the data, and the plan of the data's reading.
struct DataPlan {
    Format format;
    bool interrupted = false;
    std::uint64_t declared_samples = 0;  // whole samples of the declared size
    std::uint64_t left = 0;              // bytes of those samples still to read
    std::uint64_t frame_bytes_left = 0;  // bytes of whole frames still to mix
    std::uint64_t available_frames = 0;  // whole frames the file holds, at most the declared ones
};

Result<DataPlan> read_header(ByteSource& source) {
    std::uint8_t header[12];
    VELMORA_ASSIGN_OR_RETURN(std::size_t header_bytes, source.read(header, 12));
    if (header_bytes < 12 || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
        return fail(bad("not a RIFF/WAVE file"));
    const bool riff_placeholder = placeholder(u32(header + 4));
    std::optional<Format> format;
    for (;;) {
        std::uint8_t chunk[8];
        VELMORA_ASSIGN_OR_RETURN(std::size_t got, source.read(chunk, 8));
        if (got == 0) return fail(bad(format ? "no data chunk" : "no fmt chunk"));
        if (got != 8) return fail(bad("file ends inside a chunk header"));
        const std::uint32_t size = u32(chunk + 4);
        const std::uint64_t padded = static_cast<std::uint64_t>(size) + (size & 1u);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (format) return fail(bad("more than one fmt chunk"));
            if (size > 1024) return fail(bad("fmt chunk of " + std::to_string(size) + " bytes is too long"));
            std::uint8_t body[1024 + 1];
            VELMORA_TRY(source.read_exact(body, static_cast<std::size_t>(padded), "fmt chunk"));
            VELMORA_ASSIGN_OR_RETURN(format, parse_fmt(body, size));
            continue;
        }
        if (std::memcmp(chunk, "data", 4) != 0) {
            VELMORA_TRY(source.skip(padded, "chunk"));
            continue;
        }
        if (!format) return fail(bad("data chunk before the fmt chunk"));
        DataPlan plan;
        const Format f = plan.format = *format;
        const std::size_t sample_bytes = f.bits / 8;
        const std::size_t frame_bytes = sample_bytes * f.channels;
        // An interrupted recording: its samples run to the end of the file, whole frames of them.
        plan.interrupted = riff_placeholder && placeholder(size) && source.remaining() > 0;
        const std::uint64_t data_bytes =
            plan.interrupted ? source.remaining() / frame_bytes * frame_bytes : static_cast<std::uint64_t>(size);
        plan.declared_samples = data_bytes / sample_bytes;
        // Never more than the file holds: a header may claim gigabytes it does not have.
        plan.available_frames = std::min<std::uint64_t>(data_bytes, source.remaining()) / frame_bytes;
        plan.left = plan.declared_samples * sample_bytes;
        plan.frame_bytes_left = plan.declared_samples / f.channels * frame_bytes;
        return plan;
    }
}

// Reads the next piece of the data and appends its frames' means; false once nothing is left.
Result<bool> read_piece(ByteSource& source, DataPlan& plan, std::vector<std::uint8_t>& piece, std::vector<float>& out) {
    if (plan.left == 0) return false;
    const Format& f = plan.format;
    const std::size_t sample_bytes = f.bits / 8;
    const std::size_t frame_bytes = sample_bytes * f.channels;
    if (piece.empty()) piece.resize(std::max(frame_bytes, kPieceBytes / frame_bytes * frame_bytes));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(plan.left, piece.size()));
    VELMORA_ASSIGN_OR_RETURN(std::size_t got, source.read(piece.data(), want));
    if (got < want) {
        if (f.bits == 16 && !f.is_float) return fail(bad("WAV data read: failed to fill whole buffer"));
        return fail(bad("WAV data ends after " +
                        std::to_string((plan.declared_samples * sample_bytes - plan.left + got) / sample_bytes) +
                        " of the " + std::to_string(plan.declared_samples) + " samples its header declares"));
    }
    // A trailing incomplete frame is read (it must be there) but not mixed.
    const std::size_t usable = static_cast<std::size_t>(std::min<std::uint64_t>(got, plan.frame_bytes_left));
    VELMORA_TRY(append_frames(piece.data(), usable / frame_bytes, f, out));
    plan.frame_bytes_left -= usable;
    plan.left -= got;
    return true;
}

Result<MonoAudio> decode(ByteSource& source) {
    VELMORA_ASSIGN_OR_RETURN(DataPlan plan, read_header(source));
    MonoAudio audio;
    audio.format = plan.format;
    audio.interrupted = plan.interrupted;
    audio.samples.reserve(static_cast<std::size_t>(plan.available_frames));
    std::vector<std::uint8_t> piece;
    for (;;) {
        VELMORA_ASSIGN_OR_RETURN(bool more, read_piece(source, plan, piece, audio.samples));
        if (!more) return audio;
    }
}

}  // namespace

// The file is closed when `source` leaves scope, whether opening, decoding or neither fails.
Result<MonoAudio> read_mono(const std::filesystem::path& path) {
    FileSource source;
    VELMORA_TRY(source.open(path));
    return decode(source);
}

// `data` is borrowed for the duration of the call; the result holds its own samples.
Result<MonoAudio> decode_mono(const std::uint8_t* data, std::size_t size) {
    MemorySource source(data, size);
    return decode(source);
}

struct MonoReader::State {
    FileSource source;
    DataPlan plan;
    std::vector<std::uint8_t> piece;
};

MonoReader::MonoReader() = default;
MonoReader::~MonoReader() = default;
MonoReader::MonoReader(MonoReader&&) noexcept = default;
MonoReader& MonoReader::operator=(MonoReader&&) noexcept = default;

Result<MonoReader> MonoReader::open(files::RegularFile file) {
    MonoReader reader;
    reader.state_ = std::make_unique<State>();
    reader.state_->source.adopt(std::move(file));
    VELMORA_ASSIGN_OR_RETURN(reader.state_->plan, read_header(reader.state_->source));
    return reader;
}

const Format& MonoReader::format() const { return state_->plan.format; }
bool MonoReader::interrupted() const { return state_->plan.interrupted; }
Result<bool> MonoReader::next(std::vector<float>& out) {
    return read_piece(state_->source, state_->plan, state_->piece, out);
}

}  // namespace velmora::wav
