/*
 * Copies one output of a run into memory the caller owns, and picks the decoder for such copies
 * from the manifest's postprocessing method.
 */
#include "audio/sound_decoding.hpp"

namespace velmora {

Result<SoundScores> copy_sound_scores(const OutputSource& outputs, std::size_t index) {
    SoundScores scores;
    scores.outputs = outputs.size();
    // A run without this output is no error here: values and shape stay empty and only the count
    // is set, so callers must compare index with it.
    if (index >= outputs.size()) return scores;
    VELMORA_ASSIGN_OR_RETURN(TensorView view, outputs.tensor(index));
    scores.shape = view.shape;
    scores.values.assign(view.data, view.data + view.element_count());
    return scores;
}

Result<std::unique_ptr<SoundDecoder>> sound_decoder(const ModelManifest& manifest, const std::string& model_id,
                                                    const std::vector<OutputInfo>& declared) {
    switch (manifest.postprocessing.method) {
        case Postprocessing::Method::Sigmoid:
            return sigmoid_scores_decoder();
        case Postprocessing::Method::Softmax:
            return softmax_classes_decoder(declared);
        case Postprocessing::Method::YoloE2e:
        case Postprocessing::Method::MegadetV5a:
        case Postprocessing::Method::Yolov8:
        case Postprocessing::Method::HeatmapPeaks:
            break;
    }
    // Only the methods that break out of the switch get here.
    return fail(EngineError::not_audio_model(model_id, method_name(manifest.preprocessing.method)));
}

}  // namespace velmora
