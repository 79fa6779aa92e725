// Recordings read a piece at a time against the same recordings loaded whole: the samples at the
// model's rate, and the windows cut from them, equal bit for bit over recordings long enough to
// span several pieces of the reader and hundreds of resampler chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/audio_loading.hpp"
#include "audio/log_mel.hpp"
#include "audio/sound_windows.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using testing::TempDir;

// Little-endian, low byte first, as WAV stores its numbers. Bits above the low sixteen are masked
// off, so a value over 65535 would be cut short without notice.
void put16(std::string& s, std::uint32_t v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8 & 0xFF); }
// Low half first, so the four bytes come out in ascending order: 0x01020304 is written as 04 03 02
// 01.
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// A PCM WAV of `frames` frames: a sweep on the left, a different one on the right, a little noise.
std::string recording(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint64_t frames,
                      std::int64_t declared = -1) {
    // The sample bytes are built before the header because two header fields depend on their
    // length.
    std::string data;
    data.reserve(static_cast<std::size_t>(frames * channels * bits / 8));
    // A fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
    std::uint32_t noise = 12345;
    for (std::uint64_t i = 0; i < frames; ++i) {
        for (std::uint16_t c = 0; c < channels; ++c) {
            // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. It advances
            // once per channel sample, so left and right get different noise.
            noise = noise * 1664525u + 1013904223u;
            const double t = static_cast<double>(i) / rate;
            // The phase grows with t + t*t/60, so the pitch is the base times (1 + t/30): the left
            // channel starts at 300 Hz and reaches 900 Hz after 60 s. The sine peaks at 0.4 and
            // the noise adds at most 0.025, so the scaled value never leaves the sample range.
            const double v = 0.4 * std::sin(2 * 3.14159265 * (300 + 40 * c) * t * (1 + t / 60)) +
                             0.05 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5);
            const std::int32_t q = static_cast<std::int32_t>(std::lround(v * ((1 << (bits - 1)) - 1)));
            // Low byte first. The shift works on the unsigned form, so negative samples keep their
            // two's complement bytes: -2 at 24 bits becomes FE FF FF, and the dropped fourth byte
            // held only copies of the sign.
            for (int b = 0; b < bits / 8; ++b)
                data += static_cast<char>((static_cast<std::uint32_t>(q) >> (8 * b)) & 0xFF);
        }
    }
    std::string body = "WAVEfmt ";
    put32(body, 16);
    put16(body, 1);
    put16(body, channels);
    put32(body, rate);
    // Bytes per second, then bytes per frame: 16-bit stereo at 44100 Hz gives 176400 and 4.
    put32(body, rate * channels * bits / 8);
    put16(body, channels * bits / 8);
    put16(body, bits);
    body += "data";
    // `declared` counts bytes, not samples. When it is given, the header can promise more data
    // than follows; the default of -1 writes the true size.
    put32(body, declared >= 0 ? static_cast<std::uint32_t>(declared) : static_cast<std::uint32_t>(data.size()));
    std::string file = "RIFF";
    // The RIFF size covers what follows this field: 36 bytes of header in `body` plus the samples
    // actually present, whatever `declared` says.
    put32(file, static_cast<std::uint32_t>(body.size() + data.size()));
    return file + body + data;
}

// The table below fills this by position, so the order of the fields matters. `rate` is that of
// the file, `model_rate` the one asked of the reader.
struct StreamCase {
    const char* name;
    std::uint16_t channels, bits;
    std::uint32_t rate, model_rate;
    double seconds;
};

// Each rule of the conversion; 4 MiB pieces of the file are 12 to 44 s of these recordings.
const StreamCase kCases[] = {
    {"mono 48 kHz to 16 kHz (block averages)", 1, 16, 48000, 16000, 95.3},
    {"stereo 44.1 kHz to 32 kHz (FFT chunks)", 2, 16, 44100, 32000, 100.7},
    {"stereo 24-bit 22.05 kHz to 44.1 kHz (interpolation)", 2, 24, 22050, 44100, 61.1},
    {"mono 16 kHz at the model's rate", 1, 16, 16000, 16000, 140.0},
};

// ASSERT macros need a function returning void, so a failure is recorded with EXPECT and reported
// to the caller as a null pointer.
std::unique_ptr<AudioStream> open_stream(const std::filesystem::path& path, std::uint32_t rate) {
    auto stream = AudioStream::open(AudioSource::from_path(path), rate);
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().message());
    return stream ? std::move(*stream) : nullptr;
}

// The top frequency is half the sample rate, so it follows each case's model rate. At 16 kHz a
// stride of one second is 50 hops of 320 samples, while 0.77 s is 38.5 hops.
AudioConfig mel_config(std::uint32_t rate) {
    AudioConfig c;
    c.sample_rate = rate, c.n_fft = 1024, c.hop_length = 320, c.n_mels = 64;
    c.fmin = 50, c.fmax = static_cast<float>(rate) / 2, c.top_db = 80;
    return c;
}

// The recording loaded whole is the reference. A stream is used up by reading, so the sample pass
// and each of the four window passes open their own on the same file.
TEST(AudioStream, SamplesAndWindowsEqualTheWholeRecordingsBitForBit) {
    TempDir dir;
    for (const StreamCase& k : kCases) {
        SCOPED_TRACE(k.name);
        const auto frames = static_cast<std::uint64_t>(k.seconds * k.rate);
        const auto path = dir.write("r.wav", recording(k.channels, k.rate, k.bits, frames));
        auto whole = load_audio(AudioSource::from_path(path), k.model_rate);
        ASSERT_TRUE(whole.has_value());

        // The samples, read to the end.
        std::unique_ptr<AudioStream> stream = open_stream(path, k.model_rate);
        ASSERT_TRUE(stream);
        std::vector<float> streamed;
        std::size_t reads = 0;
        // `streamed` is not cleared between calls, so each read has to append. The call that
        // returns false may still deliver samples and is counted too.
        for (bool more = true; more; ++reads) {
            auto r = stream->read(streamed);
            ASSERT_TRUE(r.has_value()) << r.error().message();
            more = *r;
        }
        EXPECT_GT(reads, 2u);
        ASSERT_EQ(streamed.size(), whole->samples.size());
        EXPECT_TRUE(streamed == whole->samples);
        // The facts describe the file, so they are checked against its own rate and frame count,
        // not the model's.
        EXPECT_EQ(stream->facts().sample_rate, k.rate);
        EXPECT_EQ(stream->facts().channels, k.channels);
        EXPECT_EQ(stream->facts().frames, frames);
        EXPECT_FLOAT_EQ(stream->facts().duration_s, static_cast<float>(frames) / static_cast<float>(k.rate));

        // The windows: 3 s every second (whole hops, frames shared in a batch), 3 s every 0.77 s
        // (computed alone), and the raw samples; the last window runs past the end in each.
        const AudioConfig c = mel_config(k.model_rate);
        auto bank = build_mel_filterbank(c);
        ASSERT_TRUE(bank.has_value());
        for (const float stride_s : {1.0f, 0.77f}) {
            SCOPED_TRACE(stride_s);
            auto g = resolve_segment_geometry(3.0f, stride_s, 0.5f, c.sample_rate, c.n_fft);
            ASSERT_TRUE(g.has_value());
            // The expected starts come from the full length of the reference; `at` walks through
            // them across batches.
            const auto starts = segment_starts(whole->samples.size(), g->segment_samples, g->stride_samples);
            for (const bool mel : {true, false}) {
                SCOPED_TRACE(mel ? "mel" : "raw");
                std::unique_ptr<SoundWindows> windows;
                if (mel) {
                    auto made = mel_windows(c, open_stream(path, k.model_rate), *g);
                    ASSERT_TRUE(made.has_value());
                    windows = std::move(*made);
                } else {
                    windows = raw_windows(open_stream(path, k.model_rate), g->segment_samples, g->stride_samples);
                }
                std::vector<float> input, padded;
                std::vector<std::int64_t> shape;
                std::vector<WindowSpan> spans;
                std::size_t at = 0;
                for (;;) {
                    auto n = windows->next(16, input, shape, spans);
                    ASSERT_TRUE(n.has_value()) << n.error().message();
                    if (*n == 0) break;
                    // Checked before the loop below indexes `starts`, so surplus windows stop the
                    // test instead of reading past the list.
                    ASSERT_LE(at + *n, starts.size());
                    ASSERT_EQ(shape[0], static_cast<std::int64_t>(*n));
                    // Values per window, the batch being packed end to end. The break above rules
                    // out division by zero.
                    const std::size_t per = input.size() / *n;
                    for (std::size_t i = 0; i < *n; ++i, ++at) {
                        const std::uint64_t s = starts[at];
                        padded.assign(static_cast<std::size_t>(g->segment_samples), 0.0f);
                        // A window past the end keeps zeros after its last real sample. With 140 s
                        // at 16 kHz, one starting at 138 s copies 32000 samples and leaves 16000
                        // zeros. Its expected end time below is the clipped 140 s, not 141 s.
                        const std::uint64_t end =
                            std::min<std::uint64_t>(s + g->segment_samples, whole->samples.size());
                        std::copy(whole->samples.begin() + static_cast<std::ptrdiff_t>(s),
                                  whole->samples.begin() + static_cast<std::ptrdiff_t>(end), padded.begin());
                        std::vector<float> expected = padded;
                        if (mel) {
                            // Each window is transformed on its own, so any frames shared within a
                            // batch must match a separate computation exactly.
                            auto alone = mel_spectrogram(padded.data(), padded.size(), c, *bank);
                            ASSERT_TRUE(alone.has_value());
                            expected = alone->values;
                        }
                        // The comparison below takes its length from `expected` alone, so unequal
                        // sizes have to stop the test first.
                        ASSERT_EQ(per, expected.size());
                        EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                                               input.begin() + static_cast<std::ptrdiff_t>(i * per)))
                            << "window " << at << " at sample " << s;
                        EXPECT_EQ(spans[i].start_s, static_cast<float>(s) / static_cast<float>(k.model_rate));
                        EXPECT_EQ(spans[i].end_s, static_cast<float>(end) / static_cast<float>(k.model_rate));
                    }
                }
                // Catches a source that stops early, which the bound inside the loop cannot see.
                EXPECT_EQ(at, starts.size());
                EXPECT_EQ(windows->duration_s(), whole->duration_s);
                EXPECT_EQ(windows->recording().channels, k.channels);
            }
        }
    }
}

TEST(AudioStream, ADamagedDataChunkFailsTheReadThatReachesItWithTheWholeFilesError) {
    TempDir dir;
    struct Case {
        std::uint16_t bits;
        const char* message;
    } cases[] = {
        {16, "Failed to decode audio: WAV data read: failed to fill whole buffer"},
        {24, "Failed to decode audio: WAV data ends after 3000000 of the 4000000 samples its header declares"},
    };
    for (const Case& k : cases) {
        // Three million mono samples are written under a header declaring four million: 6,000,000
        // of 8,000,000 bytes at 16 bits, 9,000,000 of 12,000,000 at 24. The two depths are
        // expected to fail with different messages.
        const auto path = dir.write("cut.wav", recording(1, 48000, k.bits, 3'000'000, 4'000'000 * k.bits / 8));
        testing::expect_error(load_audio(AudioSource::from_path(path), 16000), ErrorKind::AudioDecode, k.message);
        std::unique_ptr<AudioStream> stream = open_stream(path, 16000);
        ASSERT_TRUE(stream);
        std::vector<float> out;
        // Starting from true lets the first read run. The failing read is counted as well, so more
        // than one read means at least one succeeded before the error. A stream that ended
        // normally would leave false here and fail the final check.
        Result<bool> r = true;
        std::size_t reads = 0;
        while (r && *r) r = stream->read(out), ++reads;
        EXPECT_GT(reads, 1u);  // the pieces before the damage were given
        testing::expect_error(r, ErrorKind::AudioDecode, k.message);
    }
}

// The errors must come from opening, as nothing is read. The first call passes both samples,
// including the NaN; the others pass a count of 1, so only the finite sample is seen and the zero
// rate is the sole cause. A zero target rate is a manifest error, a zero source rate a decoding
// error.
TEST(AudioStream, RefusalsComeBeforeAnySample) {
    const std::vector<float> samples = {0.0f, NAN};
    testing::expect_error(AudioStream::open(AudioSource::from_samples(samples.data(), 2, 16000), 16000),
                          ErrorKind::AudioDecode, "Failed to decode audio: raw audio samples must be finite");
    testing::expect_error(AudioStream::open(AudioSource::from_samples(samples.data(), 1, 16000), 0),
                          ErrorKind::InvalidManifest, "Invalid manifest: target_sample_rate must be greater than 0");
    testing::expect_error(AudioStream::open(AudioSource::from_samples(samples.data(), 1, 0), 16000),
                          ErrorKind::AudioDecode, "Failed to decode audio: audio sample_rate must be greater than 0");
}

}  // namespace
}  // namespace velmora
