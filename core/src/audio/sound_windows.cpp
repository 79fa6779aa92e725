/*
 * Cuts a recording into overlapping or spaced windows and turns each batch of them into a model's
 * input tensor. SoundWindows::next drives the work: it drops samples no later window needs, reads
 * the stream just far enough, picks the window starts and hands them to the subclass's fill.
 * Starts are absolute sample positions in the recording, while buffer_ holds only the samples from
 * base_ on, so fill reaches them through samples_at and window_at.
 */
#include "audio/sound_windows.hpp"

#include <algorithm>
#include <string>

namespace velmora {
namespace {

// Counts only frames that fit whole; the comparison keeps the unsigned subtraction from wrapping.
// With n_fft 1024 and hop 512, 16000 samples give 14976 / 512 + 1 = 30 frames.
std::uint64_t frame_count(std::uint64_t samples, const AudioConfig& config) {
    return samples >= config.n_fft ? (samples - config.n_fft) / config.hop_length + 1 : 0;
}

class MelWindows final : public SoundWindows {
   public:
    // Sharing needs a stride that is a multiple of the hop: 8000 over a hop of 320 is 25 hops
    // exactly, but over 512 it leaves 320 samples, so those windows would start between frames.
    // The hop must not be zero.
    MelWindows(const AudioConfig& config, std::unique_ptr<AudioStream> stream, const SegmentGeometry& g,
               MelFilterbank bank)
        : SoundWindows(std::move(stream), g.segment_samples, g.stride_samples),
          config_(config),
          bank_(std::move(bank)),
          window_frames_(frame_count(g.segment_samples, config)),
          share_(g.stride_samples % config.hop_length == 0) {}

    // Windows a whole number of hops apart share their frames: the frames of the batch's samples
    // are computed once and each window inside the recording is cut out of them, with the same
    // values a spectrogram of the window alone has. Windows that run past the end are computed alone.
    Status fill(const std::vector<std::uint64_t>& starts, std::vector<float>& input,
                std::vector<std::int64_t>& shape) override {
        input.clear();
        const std::uint64_t first = starts.front();
        std::uint64_t inside_end = first;
        // Starts ascend, so this ends as the end of the last window that fits; if none fits it
        // stays at first and nothing is shared.
        for (std::uint64_t start : starts)
            if (start + length_ <= read_samples()) inside_end = start + length_;
        MelFrames shared;
        const bool sharing = share_ && inside_end > first;
        if (sharing) {
            VELMORA_ASSIGN_OR_RETURN(shared, mel_frames(samples_at(first, inside_end),
                                                        static_cast<std::size_t>(inside_end - first), config_, bank_));
        }
        std::uint64_t frames = 0;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const std::uint64_t start = starts[i];
            MelTensor mel;
            if (sharing && start + length_ <= inside_end) {
                // The division is exact, since starts differ by whole strides: with stride 8000
                // and hop 320 the third window begins at shared frame 50.
                mel = window_from_frames(shared, (start - first) / config_.hop_length, window_frames_, config_.top_db);
            } else {
                VELMORA_ASSIGN_OR_RETURN(
                    mel, mel_spectrogram(window_at(start), static_cast<std::size_t>(length_), config_, bank_));
            }
            // The tensor has one frame dimension for the whole batch, so a window with another
            // frame count cannot be appended.
            if (i > 0 && mel.n_frames != frames)
                return fail(EngineError::onnx_runtime("batch concatenation failed: windows of " +
                                                      std::to_string(frames) + " and " + std::to_string(mel.n_frames) +
                                                      " frames"));
            frames = mel.n_frames;
            input.insert(input.end(), mel.values.begin(), mel.values.end());
        }
        shape = {static_cast<std::int64_t>(starts.size()), 1, static_cast<std::int64_t>(config_.n_mels),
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
    bool share_ = false;
};

class RawWindows final : public SoundWindows {
   public:
    RawWindows(std::unique_ptr<AudioStream> stream, std::uint64_t length, std::uint64_t stride)
        : SoundWindows(std::move(stream), length, stride) {}

    Status fill(const std::vector<std::uint64_t>& starts, std::vector<float>& input,
                std::vector<std::int64_t>& shape) override {
        const std::size_t n = starts.size();
        input.resize(n * static_cast<std::size_t>(length_));
        for (std::size_t i = 0; i < n; ++i) {
            // Copied before the next window_at call, which may overwrite the padded window this
            // points to.
            const float* window = window_at(starts[i]);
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

SoundWindows::SoundWindows(std::unique_ptr<AudioStream> stream, std::uint64_t length, std::uint64_t stride)
    : length_(length), stream_(std::move(stream)), stride_(stride) {}

Status SoundWindows::read_past(std::uint64_t end) {
    // Reads on while exactly end samples are held: one sample more, or the end of the stream, is
    // what tells whether the recording continues.
    while (!ended_ && read_samples() <= end) {
        VELMORA_ASSIGN_OR_RETURN(bool more, stream_->read(buffer_));
        ended_ = !more;
    }
    return ok();
}

Result<std::size_t> SoundWindows::next(std::size_t max, std::vector<float>& input, std::vector<std::int64_t>& shape,
                                       std::vector<WindowSpan>& spans) {
    // The samples before the next window are not needed again; they are let go once they are
    // the larger part of what is held, so each sample is moved a bounded number of times.
    const std::uint64_t unneeded = std::min<std::uint64_t>(next_start_, read_samples()) - base_;
    // The min above matters when the stride exceeds the length, as next_start_ may then lie beyond
    // what was read. With 48000 samples held, 16000 unneeded ones stay and 24000 are erased.
    if (unneeded > 0 && unneeded >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(unneeded));
        // Moves with the erase, so read_samples() and absolute positions keep their meaning.
        base_ += unneeded;
    }
    starts_.clear();
    spans.clear();
    while (starts_.size() < max && !done_) {
        const std::uint64_t start = next_start_;
        // Whether this window is the last depends on whether the recording goes on past its end.
        VELMORA_TRY(read_past(start + length_));
        // Happens for an empty recording, or when a stride longer than the window jumps past the
        // end.
        if (start >= read_samples()) {
            done_ = true;
            break;
        }
        starts_.push_back(start);
        // This window reaches the end, so it is the last. For 40000 samples, length 16000 and
        // stride 8000, the starts are 0, 8000, 16000 and 24000.
        if (length_ >= read_samples() - start)
            done_ = true;
        else
            next_start_ = start + stride_;
    }
    if (starts_.empty()) return std::size_t{0};
    // Samples from the first start on are still held, because erasing happens only at the
    // beginning of a call. If this fails, next_start_ has already advanced and the batch is not
    // offered again.
    VELMORA_TRY(fill(starts_, input, shape));
    const float rate = static_cast<float>(sample_rate());
    for (std::uint64_t s : starts_)
        spans.push_back({static_cast<float>(s) / rate,
                         static_cast<float>(std::min<std::uint64_t>(s + length_, read_samples())) / rate});
    return starts_.size();
}

float SoundWindows::duration_s() const {
    return static_cast<float>(read_samples()) / static_cast<float>(sample_rate());
}

// The pointer goes into buffer_, so it holds only until the next read or erase.
const float* SoundWindows::samples_at(std::uint64_t from, std::uint64_t to) const {
    if (from < base_ || to > read_samples()) return nullptr;
    return buffer_.data() + (from - base_);
}

// start must lie between base_ and read_samples(). A padded result lives in padded_ and is
// overwritten by the next window that needs padding.
const float* SoundWindows::window_at(std::uint64_t start) {
    if (const float* inside = samples_at(start, start + length_)) return inside;
    padded_.assign(static_cast<std::size_t>(length_), 0.0f);
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start - base_), buffer_.end(), padded_.begin());
    return padded_.data();
}

Result<std::unique_ptr<SoundWindows>> mel_windows(const AudioConfig& config, std::unique_ptr<AudioStream> stream,
                                                  const SegmentGeometry& geometry) {
    // Built once and reused for every window; a configuration it rejects fails here, before any
    // sample is read by the windows.
    VELMORA_ASSIGN_OR_RETURN(MelFilterbank bank, build_mel_filterbank(config));
    return std::unique_ptr<SoundWindows>(
        std::make_unique<MelWindows>(config, std::move(stream), geometry, std::move(bank)));
}

std::unique_ptr<SoundWindows> raw_windows(std::unique_ptr<AudioStream> stream, std::uint64_t length,
                                          std::uint64_t stride) {
    return std::make_unique<RawWindows>(std::move(stream), length, stride);
}

}  // namespace velmora
