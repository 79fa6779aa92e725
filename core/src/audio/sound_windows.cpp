#include "audio/sound_windows.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace velmora {
namespace {

// The frames of a whole recording are shared between its windows only up to this many values
// (1 GiB); a longer recording has its windows computed alone, in memory bounded by the window.
constexpr std::uint64_t kMaxSharedFrameValues = 1ull << 28;

std::uint64_t frame_count(std::uint64_t samples, const AudioConfig& config) {
    return samples >= config.n_fft ? (samples - config.n_fft) / config.hop_length + 1 : 0;
}

class MelWindows final : public SoundWindows {
   public:
    MelWindows(const AudioConfig& config, LoadedAudio audio, const SegmentGeometry& g, MelFilterbank bank)
        : SoundWindows(std::move(audio), g.segment_samples, g.stride_samples),
          config_(config),
          bank_(std::move(bank)),
          window_frames_(frame_count(g.segment_samples, config)) {}

    // Windows a whole number of hops apart share their frames: the recording's frames are computed
    // once and each window inside the recording is cut out of them, with the same values a
    // spectrogram of the window alone has. Windows that run past the end are computed alone.
    Status share_frames() {
        const std::uint64_t samples = audio_.samples.size();
        if (starts_.size() > 1 && starts_[1] % config_.hop_length == 0 && samples >= length_ &&
            frame_count(samples, config_) * config_.n_mels <= kMaxSharedFrameValues) {
            VELMORA_ASSIGN_OR_RETURN(shared_, mel_frames(audio_.samples.data(), audio_.samples.size(), config_, bank_));
        }
        return ok();
    }

    Status fill(std::size_t first, std::size_t n, std::vector<float>& input,
                std::vector<std::int64_t>& shape) override {
        input.clear();
        std::uint64_t frames = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t start = starts_[first + i];
            MelTensor mel;
            if (shared_ && start + length_ <= audio_.samples.size()) {
                mel = window_from_frames(*shared_, start / config_.hop_length, window_frames_, config_.top_db);
            } else {
                VELMORA_ASSIGN_OR_RETURN(
                    mel, mel_spectrogram(window_at(start), static_cast<std::size_t>(length_), config_, bank_));
            }
            if (i > 0 && mel.n_frames != frames)
                return fail(EngineError::onnx_runtime("batch concatenation failed: windows of " +
                                                      std::to_string(frames) + " and " + std::to_string(mel.n_frames) +
                                                      " frames"));
            frames = mel.n_frames;
            input.insert(input.end(), mel.values.begin(), mel.values.end());
        }
        shape = {static_cast<std::int64_t>(n), 1, static_cast<std::int64_t>(config_.n_mels),
                 static_cast<std::int64_t>(frames)};
        return ok();
    }

    Status fill_silence(std::vector<float>& input, std::vector<std::int64_t>& shape) override {
        const std::vector<float> silence(static_cast<std::size_t>(length_), 0.0f);
        VELMORA_ASSIGN_OR_RETURN(MelTensor mel, mel_spectrogram(silence.data(), silence.size(), config_, bank_));
        input = std::move(mel.values);
        shape = {1, 1, static_cast<std::int64_t>(config_.n_mels), static_cast<std::int64_t>(mel.n_frames)};
        return ok();
    }

   private:
    AudioConfig config_;
    MelFilterbank bank_;
    std::uint64_t window_frames_ = 0;
    std::optional<MelFrames> shared_;
};

class RawWindows final : public SoundWindows {
   public:
    RawWindows(LoadedAudio audio, std::uint64_t length, std::uint64_t stride)
        : SoundWindows(std::move(audio), length, stride) {}

    Status fill(std::size_t first, std::size_t n, std::vector<float>& input,
                std::vector<std::int64_t>& shape) override {
        input.resize(n * static_cast<std::size_t>(length_));
        for (std::size_t i = 0; i < n; ++i) {
            const float* window = window_at(starts_[first + i]);
            std::copy(window, window + length_, input.begin() + static_cast<std::ptrdiff_t>(i * length_));
        }
        shape = {static_cast<std::int64_t>(n), static_cast<std::int64_t>(length_)};
        return ok();
    }

    Status fill_silence(std::vector<float>& input, std::vector<std::int64_t>& shape) override {
        input.assign(static_cast<std::size_t>(length_), 0.0f);
        shape = {1, static_cast<std::int64_t>(length_)};
        return ok();
    }
};

}  // namespace

SoundWindows::SoundWindows(LoadedAudio audio, std::uint64_t length, std::uint64_t stride)
    : audio_(std::move(audio)), length_(length), starts_(segment_starts(audio_.samples.size(), length, stride)) {}

WindowSpan SoundWindows::span(std::size_t i) const {
    const std::uint64_t s = starts_[i];
    const float rate = static_cast<float>(audio_.sample_rate);
    return {static_cast<float>(s) / rate,
            static_cast<float>(std::min<std::uint64_t>(s + length_, audio_.samples.size())) / rate};
}

const float* SoundWindows::window_at(std::uint64_t start) {
    if (start + length_ <= audio_.samples.size()) return audio_.samples.data() + start;
    padded_.assign(static_cast<std::size_t>(length_), 0.0f);
    std::copy(audio_.samples.begin() + static_cast<std::ptrdiff_t>(start), audio_.samples.end(), padded_.begin());
    return padded_.data();
}

Result<std::unique_ptr<SoundWindows>> mel_windows(const AudioConfig& config, LoadedAudio audio,
                                                  const SegmentGeometry& geometry) {
    VELMORA_ASSIGN_OR_RETURN(MelFilterbank bank, build_mel_filterbank(config));
    auto windows = std::make_unique<MelWindows>(config, std::move(audio), geometry, std::move(bank));
    VELMORA_TRY(windows->share_frames());
    return std::unique_ptr<SoundWindows>(std::move(windows));
}

std::unique_ptr<SoundWindows> raw_windows(LoadedAudio audio, std::uint64_t length, std::uint64_t stride) {
    return std::make_unique<RawWindows>(std::move(audio), length, stride);
}

}  // namespace velmora
