// The decoders of sound models' outputs: one per postprocessing method that scores windows of
// sound, chosen by sound_decoder's switch over the method. A decoder reads the scores of a batch of
// windows whatever made them (audio/sound_windows.hpp), so every input a manifest may pair with
// its method goes through the same loop. A new method for sound is a row in
// velmora/manifest_methods.def, its case in sound_decoder (the compiler names it) and a decoder
// file of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/tensor_view.hpp"
#include "velmora/manifest.hpp"
#include "velmora/records.hpp"

namespace velmora {

// The output a decoder reads of one run, copied out of the session's buffers under its lock.
struct SoundScores {
    std::vector<float> values;
    std::vector<std::int64_t> shape;
    std::size_t outputs = 0;  // how many outputs the run gave
};

// Output `index` of a run; only the number of outputs when the run has no such output.
Result<SoundScores> copy_sound_scores(const OutputSource& outputs, std::size_t index);

// Where a window lies in the recording, in seconds.
struct WindowSpan {
    float start_s = 0;
    float end_s = 0;
};

class SoundDecoder {
   public:
    virtual ~SoundDecoder() = default;

    // The output that holds the scores.
    virtual std::size_t output() const = 0;

    // Whether the decoder learns what a window's scores look like from one run on a window of
    // silence before the first batch (given to `learn`, with the model's labels).
    virtual bool needs_probe() const { return false; }
    virtual Status learn(const SoundScores& /*probe*/, const LabelList& /*labels*/) { return ok(); }

    // Checks the scores of a batch of `windows` windows. `ran` ends the run's stage (its log
    // event); the decoder calls it where its checks put the end of the run, before or after them.
    virtual Status check(const SoundScores& scores, std::size_t windows, const std::function<void()>& ran) const = 0;

    // Appends the segments of a checked batch, whose windows lie at `spans` in order.
    virtual void decode(const SoundScores& scores, const std::vector<WindowSpan>& spans, float threshold,
                        const LabelList& labels, std::vector<AudioSegment>& segments) const = 0;
};

// The decoder of the manifest's postprocessing method; a method that scores no sound fails with
// NotAudioModel. `declared` is what the session declares about its outputs.
Result<std::unique_ptr<SoundDecoder>> sound_decoder(const ModelManifest& manifest, const std::string& model_id,
                                                    const std::vector<OutputInfo>& declared);

// sigmoid (decode_sigmoid_scores.cpp): one logit a window, as the probability of the model's
// sound; windows below the threshold are dropped, the others are one class, index 0, named by the
// model's first label.
std::unique_ptr<SoundDecoder> sigmoid_scores_decoder();

// softmax (decode_softmax_classes.cpp): a row of class logits a window, read from the output named
// "label" when the model declares one, else the first; the number of classes comes from a run on
// silence and must match the labels. Every window is a segment with its five best classes.
std::unique_ptr<SoundDecoder> softmax_classes_decoder(const std::vector<OutputInfo>& declared);

}  // namespace velmora
