// WAV decoding, resampling, segmentation and the log-mel features. The mel cases come from a numpy
// computation of the same mathematics, written by tests/support/audio_references.py into the
// directory named by VELMORA_AUDIO_REFERENCES.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio_loading.hpp"
#include "audio/log_mel.hpp"
#include "audio/resample.hpp"
#include "audio/wav_reader.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using testing::expect_error;

// ---- WAV ----------------------------------------------------------------------------------------

void put16(std::string& s, std::uint32_t v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8 & 0xFF); }
// Low half first, which with put16 gives the little-endian order that RIFF files use.
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// Describes one WAV file for wav() to build. The cases fill it by position, so the order of the
// fields matters: moving or inserting one changes the meaning of every initialiser below.
struct WavSpec {
    std::uint16_t format = 1, channels = 1, bits = 16;
    std::uint32_t rate = 16000;
    std::string data;
    std::int64_t declared_size = -1;  // the data chunk's size field, when it lies
    // A negative value lets wav() derive the alignment from channels and bits; 0 or more is
    // written as it stands, so a case can declare a wrong one.
    std::int32_t block_align = -1;
    bool extensible = false;
};

// Builds the whole file in memory: the fmt chunk first, because its size must be known before it
// is appended, then an unrelated chunk, the data chunk, and last the RIFF header around them.
// Fields are written without checks, so that broken headers can be made too.
std::string wav(const WavSpec& w) {
    std::string fmt;
    // In the extensible form this field holds only the marker 0xFFFE, and the real format code
    // moves into the extension below.
    put16(fmt, w.extensible ? 0xFFFE : w.format);
    put16(fmt, w.channels);
    put32(fmt, w.rate);
    const std::uint32_t align =
        w.block_align >= 0 ? static_cast<std::uint32_t>(w.block_align) : w.channels * w.bits / 8;
    // Bytes per second, computed in 32 bits: it wraps for the case with a rate near 2^32, which is
    // harmless because that case expects the rate itself to be refused.
    put32(fmt, w.rate * align);
    put16(fmt, align);
    put16(fmt, w.bits);
    if (w.extensible) {
        // The size of the extension that follows: 2 + 4 + 2 + 14 = 22 bytes.
        put16(fmt, 22);
        put16(fmt, w.bits);
        put32(fmt, 0);
        put16(fmt, w.format);
        // The explicit length is needed because the literal contains zero bytes; without it the
        // string would end at the first one.
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string body = "WAVE";
    body += "fmt ";
    put32(body, static_cast<std::uint32_t>(fmt.size()));
    body += fmt;
    body += "LIST";  // an unrelated chunk, skipped
    // The chunk declares 3 bytes but 4 are written: RIFF pads odd chunks to an even length and
    // leaves the pad byte out of the size. A reader that forgets the pad would look for the data
    // chunk one byte too early.
    put32(body, 3);
    body += std::string("abc\0", 4);
    body += "data";
    // Only this field can lie. The RIFF size below is always taken from the bytes really present.
    put32(body, w.declared_size >= 0 ? static_cast<std::uint32_t>(w.declared_size)
                                     : static_cast<std::uint32_t>(w.data.size()));
    body += w.data;
    std::string file = "RIFF";
    put32(file, static_cast<std::uint32_t>(body.size()));
    return file + body;
}

Result<wav::MonoAudio> decode(const std::string& bytes) {
    return wav::decode_mono(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The cast through int16_t and uint16_t keeps the two's complement bits of negative values: -32768
// becomes 0x8000, stored as 00 80.
std::string samples16(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) put16(s, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
    return s;
}

TEST(Wav, EveryEncodingScalesAsSpecified) {
    struct Case {
        const char* name;
        WavSpec spec;
        std::vector<float> expected;
    };
    // The float cases need raw sample bytes, copied here in the host's order; that matches the
    // file format on a little-endian host.
    std::string floats(8, '\0');
    const float f[2] = {0.25f, -1.5f};
    std::memcpy(floats.data(), f, 8);
    const std::vector<Case> cases = {
        {"16-bit", {1, 1, 16, 16000, samples16({16384, -32768, 0}), -1, -1, false}, {0.5f, -1.0f, 0.0f}},
        {"8-bit unsigned", {1, 1, 8, 16000, std::string("\x80\xC0\x00", 3), -1, -1, false}, {0.0f, 0.5f, -1.0f}},
        {"24-bit", {1, 1, 24, 16000, std::string("\x00\x00\x40\x00\x00\x80", 6), -1, -1, false}, {0.5f, -1.0f}},
        {"32-bit", {1, 1, 32, 16000, std::string("\x00\x00\x00\x40\x00\x00\x00\x80", 8), -1, -1, false}, {0.5f, -1.0f}},
        {"float", {3, 1, 32, 16000, floats, -1, -1, false}, {0.25f, -1.5f}},
        {"extensible 16-bit", {1, 1, 16, 16000, samples16({8192}), -1, -1, true}, {0.25f}},
        {"extensible float", {3, 1, 32, 16000, floats, -1, -1, true}, {0.25f, -1.5f}},
        // Stereo frames mix to their mean; a trailing half frame is dropped.
        {"stereo", {1, 2, 16, 16000, samples16({1000, -1000, 16384, 0, 5}), -1, -1, false}, {0.0f, 0.25f}},
    };
    for (const Case& c : cases) {
        // The string made by wav() is gone after this statement, so the samples compared below
        // must not point into it.
        auto decoded = decode(wav(c.spec));
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message();
        EXPECT_EQ(decoded->samples, c.expected) << c.name;
        EXPECT_EQ(decoded->format.sample_rate, 16000u) << c.name;
    }
}

// Each case expects one exact message, so it also fixes which check speaks first. In the truncated
// 24-bit case the header declares 9 bytes, or 3 samples, while the 4 bytes present hold only 1
// whole sample.
TEST(Wav, HostileHeadersAreRefusedWithoutAllocatingTheirClaims) {
    struct Case {
        const char* name;
        WavSpec spec;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"zero channels", {1, 0, 16, 16000, "", -1, 0, false}, "WAV header declares zero channels"},
        {"zero bits", {1, 1, 0, 16000, "", -1, -1, false}, "unsupported WAV encoding: 0-bit integer samples"},
        {"absurd alignment",
         {1, 2, 16, 16000, "", -1, 60000, false},
         "WAV block alignment 60000 does not match 2 channel(s) of 16 bits"},
        {"64-bit float", {3, 1, 64, 16000, "", -1, -1, false}, "unsupported WAV encoding: 64-bit float samples"},
        {"compressed", {2, 1, 4, 16000, "", -1, -1, false}, "unsupported WAV encoding: format code 2"},
        {"rate near 2^32",
         {1, 1, 16, 4294967295u, "", -1, -1, false},
         "WAV sample rate 4294967295 Hz is outside the supported range of 1000 to 768000 Hz"},
        {"rate of a few Hz",
         {1, 1, 16, 3, "", -1, -1, false},
         "WAV sample rate 3 Hz is outside the supported range of 1000 to 768000 Hz"},
        // 4 GiB claimed, 4 bytes present: read what is there, and report the short 16-bit chunk.
        {"data claims 4 GiB",
         {1, 1, 16, 16000, samples16({1, 2}), 0xFFFFFFF0, -1, false},
         "WAV data read: failed to fill whole buffer"},
        {"24-bit data cut short",
         {1, 1, 24, 16000, std::string(4, '\0'), 9, -1, false},
         "WAV data ends after 1 of the 3 samples its header declares"},
    };
    for (const Case& c : cases) {
        // Adds the case name to failures reported from inside expect_error, which would otherwise
        // not say which case failed.
        SCOPED_TRACE(c.name);
        expect_error(decode(wav(c.spec)), ErrorKind::AudioDecode, "Failed to decode audio: " + c.text);
    }
    // Only the form type is wrong here, WAVX for WAVE. The length of 12 is given because the size
    // field contains zero bytes.
    expect_error(decode(std::string("RIFF\x04\0\0\0WAVX", 12)), ErrorKind::AudioDecode,
                 "Failed to decode audio: not a RIFF/WAVE file");
    std::string nan_float(4, '\0');
    const float nan = std::nanf("");
    std::memcpy(nan_float.data(), &nan, 4);
    // The header is valid, so the refusal can come only from the value of the sample.
    expect_error(decode(wav({3, 1, 32, 16000, nan_float, -1, -1, false})), ErrorKind::AudioDecode,
                 "Failed to decode audio: WAV file holds non-finite float samples");
}

// ---- loading and resampling ---------------------------------------------------------------------

TEST(Resample, IntegerRatiosAverageOrInterpolate) {
    std::vector<float> ten(10);
    for (int i = 0; i < 10; ++i) ten[i] = static_cast<float>(i);
    // Reducing by 3 averages groups of three: 0, 1, 2 give 1, then 4 and 7. The last group holds
    // only the 9 and is averaged over that one sample, not over three.
    auto down = audio::resample(ten, 48000, 16000);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(*down, (std::vector<float>{1.0f, 4.0f, 7.0f, 9.0f}));
    // Raising by 3 draws a straight line between neighbours. The last sample has no successor, so
    // its value is held for its three outputs.
    auto up = audio::resample({0.0f, 1.0f}, 16000, 48000);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(*up, (std::vector<float>{0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f, 1.0f, 1.0f}));
    EXPECT_TRUE(audio::resample({}, 16000, 48000)->empty());
}

TEST(Resample, FftChunksAndTheTail) {
    // 44100 / 32000 reduces to 441 / 320, and the chunk is four times that: 1764 samples in, 1280
    // out.
    const audio::ResampleChunks chunks = audio::fft_resample_chunks(44100, 32000);
    EXPECT_EQ(chunks.in, 1764u);
    EXPECT_EQ(chunks.out, 1280u);
    EXPECT_EQ(audio::resample(std::vector<float>(1764, 0.1f), 44100, 32000)->size(), 1280u);
    // One sample past a full chunk still counts: 1765 x 320 / 441 is about 1280.7, and 1281
    // samples come out. The tail is neither dropped nor padded to another 1280.
    EXPECT_EQ(audio::resample(std::vector<float>(1765, 0.1f), 44100, 32000)->size(), 1281u);
    EXPECT_TRUE(audio::resample({}, 44100, 32000)->empty());
}

TEST(Resample, FftResamplerKeepsATonesAmplitudeAndFrequency) {
    // 1 kHz at 44.1 kHz to 32 kHz: after the filter's delay the output is the same tone.
    std::vector<float> tone(44100);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0 * M_PI * 1000.0 * i / 44100.0);
    auto out = audio::resample(tone, 44100, 32000);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 32000u);
    double power = 0.0, cross_sin = 0.0, cross_cos = 0.0;
    // Only the middle half is measured, which keeps the filter's start and the end of the signal
    // out of the sums. Its 16000 samples hold exactly 500 periods of the tone, so the sine and
    // cosine sums do not leak into each other.
    for (std::size_t i = 8000; i < 24000; ++i) {
        const double phase = 2.0 * M_PI * 1000.0 * i / 32000.0;
        power += (*out)[i] * (*out)[i];
        cross_sin += (*out)[i] * std::sin(phase);
        cross_cos += (*out)[i] * std::cos(phase);
    }
    // The filter delays the tone by an unknown phase, which splits it between the sine and cosine
    // sums. Their hypotenuse does not depend on that phase; it equals amplitude x 16000 / 2, hence
    // the factor 2.
    const double amplitude = 2.0 * std::hypot(cross_sin, cross_cos) / 16000.0;
    EXPECT_NEAR(amplitude, 0.5, 0.01);
    // A sine of amplitude 0.5 has mean square 0.5 x 0.5 / 2 = 0.125; noise or aliases beside the
    // tone would raise it.
    EXPECT_NEAR(power / 16000.0, 0.125, 0.003);  // all the energy is in the tone
}

// 16000 has only the prime factors 2 and 5, and 44017 has neither, so the ratio cannot be reduced
// and the large factor stays.
TEST(Resample, RatesThatReduceToLargePrimesAreRefused) {
    auto refused = audio::resample(std::vector<float>(100, 0.0f), 44017, 16000);
    expect_error(refused, ErrorKind::AudioResample,
                 "Failed to resample audio: cannot resample from 44017 Hz to 16000 Hz: the rate ratio reduces to a "
                 "prime factor of 44017, which the FFT resampler does not support");
}

TEST(LoadAudio, InMemorySamplesAndRates) {
    const std::vector<float> samples(16000, 0.25f);
    // With equal source and target rates the samples must come back unchanged, and 16000 of them
    // at 16000 Hz last 1 s.
    auto loaded = load_audio(AudioSource::from_samples(samples.data(), samples.size(), 16000), 16000);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->duration_s, 1.0f);
    EXPECT_EQ(loaded->samples, samples);
    const float with_nan[2] = {0.0f, std::nanf("")};
    expect_error(load_audio(AudioSource::from_samples(with_nan, 2, 16000), 16000), ErrorKind::AudioDecode,
                 "Failed to decode audio: raw audio samples must be finite");
    expect_error(load_audio(AudioSource::from_samples(samples.data(), 1, 0), 16000), ErrorKind::AudioDecode,
                 "Failed to decode audio: audio sample_rate must be greater than 0");
    // A zero target rate is reported as a manifest error, while a zero source rate above is a
    // decoding error.
    expect_error(load_audio(AudioSource::from_samples(samples.data(), 1, 16000), 0), ErrorKind::InvalidManifest,
                 "Invalid manifest: target_sample_rate must be greater than 0");
    // No samples is a valid input even when the rates differ: the result is empty with duration 0,
    // not an error.
    auto empty = load_audio(AudioSource::from_samples(samples.data(), 0, 16000), 32000);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->samples.empty());
    EXPECT_EQ(empty->duration_s, 0.0f);
}

// ---- segmentation -------------------------------------------------------------------------------

TEST(Segments, StartsStopAtTheWindowThatReachesTheEnd) {
    // The window at 60 ends exactly at 100, so no start at 90 follows. With stride 25 the window
    // at 50 ends at 90, short of the end, so one more starts at 75 and runs past it.
    EXPECT_EQ(segment_starts(100, 40, 30), (std::vector<std::uint64_t>{0, 30, 60}));
    EXPECT_EQ(segment_starts(100, 40, 25), (std::vector<std::uint64_t>{0, 25, 50, 75}));
    // Audio shorter than the window still gets one segment, but audio of length 0 gets none.
    EXPECT_EQ(segment_starts(10, 40, 25), (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(segment_starts(0, 40, 25).empty());
    EXPECT_EQ(segment_starts(160000, 48000, 16000).size(), 8u);  // 10 s, 3 s windows, 1 s stride
}

TEST(Segments, GeometryChecksInOrder) {
    auto g = resolve_segment_geometry(3.0f, 1.0f, 0.5f, 16000, 1024);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->segment_samples, 48000u);
    EXPECT_EQ(g->stride_samples, 16000u);
    struct Case {
        float duration, stride, threshold;
        std::uint32_t rate, n_fft;
        std::string text;
    };
    // Several cases break more than one rule, and the text expected shows which check must come
    // first: a rate of 0 or a duration of 0 would also give 0 samples, yet each is reported by its
    // own message. 3e38 is finite, but overflows to infinity once multiplied by the rate.
    const std::vector<Case> cases = {
        {3, 1, 0.5f, 0, 1024, "audio sample_rate must be greater than 0"},
        {3, 1, 0.5f, 16000, 1, "audio n_fft must be at least 2, got 1"},
        {0, 1, 0.5f, 16000, 1024, "segment_duration_s must be finite and > 0, got 0"},
        {3, NAN, 0.5f, 16000, 1024, "stride_s must be finite and > 0, got NaN"},
        {3, 1, 1.5f, 16000, 1024, "confidence_threshold must be finite and in [0,1], got 1.5"},
        {3e38f, 1, 0.5f, 16000, 1024, "segment_duration_s * sample_rate must produce a finite sample count, got inf"},
        {0.00001f, 1, 0.5f, 16000, 1024, "segment duration results in 0 samples"},
        {3, 0.00001f, 0.5f, 16000, 1024, "segment stride results in 0 samples"},
        {0.05f, 1, 0.5f, 16000, 1024,
         "segment_samples (800) must be >= n_fft (1024) — adjust segment_duration_s or n_fft in the audio manifest"},
    };
    for (const Case& c : cases)
        expect_error(resolve_segment_geometry(c.duration, c.stride, c.threshold, c.rate, c.n_fft),
                     ErrorKind::InvalidManifest, "Invalid manifest: " + c.text);
}

// ---- configuration, filterbank and spectrogram ----------------------------------------------------

AudioConfig config(std::uint32_t rate = 16000, std::uint32_t n_fft = 1024, std::uint32_t hop = 320,
                   std::uint32_t mels = 128, float fmin = 0, float fmax = 8000, float top_db = 80) {
    // The default arguments form a valid configuration, so a case names arguments only up to the
    // one it breaks.
    AudioConfig c;
    c.sample_rate = rate, c.n_fft = n_fft, c.hop_length = hop, c.n_mels = mels;
    c.fmin = fmin, c.fmax = fmax, c.top_db = top_db;
    return c;
}

TEST(MelConfig, ChecksInOrder) {
    struct Case {
        AudioConfig c;
        std::string text;
    };
    // The first case depends on the order of the checks: with a rate of 0 the default fmax of 8000
    // would also lie above the Nyquist frequency.
    const std::vector<Case> cases = {
        {config(0), "audio sample_rate must be greater than 0"},
        {config(16000, 1), "audio n_fft must be at least 2, got 1"},
        {config(16000, 1024, 0), "audio hop_length must be greater than 0"},
        {config(16000, 1024, 320, 0), "audio n_mels must be greater than 0"},
        {config(16000, 1024, 320, 128, 100, 100),
         "audio frequency bounds must be finite with 0 <= fmin < fmax, got fmin=100 fmax=100"},
        {config(16000, 1024, 320, 128, 0, 8000.5f), "audio fmax must not exceed Nyquist frequency 8000, got 8000.5"},
        {config(16000, 1024, 320, 128, 0, 8000, 0), "audio top_db must be finite and positive, got 0"},
    };
    for (const Case& c : cases)
        expect_error(validate_audio_config(c.c), ErrorKind::AudioPreprocess, "Audio preprocessing error: " + c.text);
    EXPECT_TRUE(validate_audio_config(config()).has_value());  // fmax at Nyquist is accepted
}

TEST(MelSpectrogram, FramesShapesAndErrors) {
    const AudioConfig c = config();
    auto bank = build_mel_filterbank(c);
    ASSERT_TRUE(bank.has_value());
    // A real transform of n_fft samples has n_fft / 2 + 1 bins: 1024 / 2 + 1 = 513.
    EXPECT_EQ(bank->n_freqs, 513u);
    EXPECT_EQ(bank->weights[0], 0.0f);  // fmin = 0: band 0 starts at bin position 0
    std::vector<float> samples(48000, 0.0f);
    // Only whole windows count, with no padding at the ends: 1 + (48000 - 1024) / 320, rounded
    // down, is 147.
    EXPECT_EQ(mel_spectrogram(samples.data(), 48000, c, *bank)->n_frames, 147u);
    EXPECT_EQ(mel_spectrogram(samples.data(), 1024, c, *bank)->n_frames, 1u);
    auto silent = mel_spectrogram(samples.data(), 1024, c, *bank);
    // Silence must give a finite floor of -100 dB, where the logarithm of zero would give minus
    // infinity.
    for (float v : silent->values) EXPECT_EQ(v, -100.0f);
    expect_error(mel_spectrogram(samples.data(), 1023, c, *bank), ErrorKind::AudioPreprocess,
                 "Audio preprocessing error: Audio segment too short for STFT");
    // The filterbank was built for n_fft 1024 and the configuration asks for 2048. The 4096
    // samples are enough for either, so length cannot be the cause of the error.
    expect_error(mel_spectrogram(samples.data(), 4096, config(16000, 2048), *bank), ErrorKind::AudioPreprocess,
                 "Audio preprocessing error: mel filterbank dimensions do not match config: filterbank n_mels=128 "
                 "n_freqs=513, expected n_mels=128 n_freqs=1025");
}

// Cutting windows out of frames computed once for the whole recording must give the same values as
// a separate spectrogram of each window. This holds only when windows start on a multiple of the
// hop, since otherwise the frames cover different samples.
TEST(MelSpectrogram, WindowsCutFromSharedFramesEqualWindowsComputedAlone) {
    const AudioConfig c = config(16000, 512, 160, 40, 20, 8000, 60);
    auto bank = build_mel_filterbank(c);
    ASSERT_TRUE(bank.has_value());
    std::vector<float> samples(16000 * 4);
    // A tone of rising frequency makes the windows differ, so a cut taken at the wrong frame would
    // not pass unnoticed.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(0.01f * static_cast<float>(i) * (1.0f + static_cast<float>(i) / 20000.0f));
    auto frames = mel_frames(samples.data(), samples.size(), c, *bank);
    ASSERT_TRUE(frames.has_value());
    const std::size_t length = 16000, stride = 8000;  // 50 hops
    for (std::size_t start = 0; start + length <= samples.size(); start += stride) {
        auto alone = mel_spectrogram(samples.data() + start, length, c, *bank);
        ASSERT_TRUE(alone.has_value());
        // The start is converted from samples to frames: 8000 / 160 = 50. Each window has 1 +
        // (16000 - 512) / 160 = 97 frames, rounded down.
        const MelTensor cut = window_from_frames(*frames, start / c.hop_length, alone->n_frames, c.top_db);
        EXPECT_EQ(cut.values, alone->values) << "window at " << start;  // bit for bit
    }
}

// One reference case: the configuration and samples to feed in, then the expected filterbank
// weights, decibel values and frame count.
struct MelCase {
    std::string name;
    AudioConfig c;
    std::vector<float> samples, bank, db;
    std::uint64_t frames = 0;
};

// Reads every reference file in the directory. Without the environment variable it returns an
// empty list, which makes the calling test fail its count check instead of passing with nothing
// compared. A directory that does not exist makes the iterator throw.
std::vector<MelCase> load_references() {
    std::vector<MelCase> cases;
    const char* dir = std::getenv("VELMORA_AUDIO_REFERENCES");
    if (dir == nullptr) return cases;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        char magic[4];
        in.read(magic, 4);
        if (std::string(magic, 4) != "VMEL") continue;
        MelCase m;
        m.name = entry.path().stem().string();
        // The reads follow the file's layout and cannot be reordered: four 32-bit integers, three
        // floats, the sample count and samples, the filterbank, the frame count and the decibel
        // values. All are raw bytes in the host's order.
        std::uint32_t ints[4];
        float floats[3];
        in.read(reinterpret_cast<char*>(ints), sizeof ints);
        in.read(reinterpret_cast<char*>(floats), sizeof floats);
        m.c = config(ints[0], ints[1], ints[2], ints[3], floats[0], floats[1], floats[2]);
        std::uint64_t n = 0;
        in.read(reinterpret_cast<char*>(&n), 8);
        m.samples.resize(n);
        in.read(reinterpret_cast<char*>(m.samples.data()), static_cast<std::streamsize>(n * 4));
        // The filterbank has no count of its own in the file; its size follows from n_mels and
        // n_fft.
        m.bank.resize(static_cast<std::size_t>(ints[3]) * (ints[1] / 2 + 1));
        in.read(reinterpret_cast<char*>(m.bank.data()), static_cast<std::streamsize>(m.bank.size() * 4));
        // The frame count must be read before db can be sized, as n_mels x frames.
        in.read(reinterpret_cast<char*>(&m.frames), 8);
        m.db.resize(static_cast<std::size_t>(ints[3]) * m.frames);
        in.read(reinterpret_cast<char*>(m.db.data()), static_cast<std::streamsize>(m.db.size() * 4));
        cases.push_back(std::move(m));
    }
    return cases;
}

TEST(MelSpectrogram, MatchesNumpyWithinOneHundredthOfADecibel) {
    const std::vector<MelCase> cases = load_references();
    ASSERT_GE(cases.size(), 4u) << "set VELMORA_AUDIO_REFERENCES (make test-core does)";
    for (const MelCase& m : cases) {
        SCOPED_TRACE(m.name);
        auto bank = build_mel_filterbank(m.c);
        ASSERT_TRUE(bank.has_value());
        // The tolerance for the weights is relative to the largest one, so it keeps its meaning
        // whatever their scale.
        float largest = 0.0f;
        for (float w : m.bank) largest = std::max(largest, w);
        for (std::size_t i = 0; i < m.bank.size(); ++i) ASSERT_NEAR(bank->weights[i], m.bank[i], 1e-5f * largest) << i;
        auto mel = mel_spectrogram(m.samples.data(), m.samples.size(), m.c, *bank);
        ASSERT_TRUE(mel.has_value());
        // Checked before the values, because the loop below indexes the computed result by the
        // reference's size.
        ASSERT_EQ(mel->n_frames, m.frames);
        for (std::size_t i = 0; i < m.db.size(); ++i) ASSERT_NEAR(mel->values[i], m.db[i], 0.01f) << i;
    }
}

}  // namespace
}  // namespace velmora
