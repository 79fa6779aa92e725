// The batch tasks, one row each: the name `_process_file` and the command-line tool know it by, the
// record it gives, the models it loads and how one file runs. The four batch methods and
// `_process_file` go through these rows, and the module's BATCH_TASKS is made from them; a new
// task is a row here plus its batch method.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velmora/classify.hpp"
#include "velmora/detect.hpp"
#include "velmora/detect_audio.hpp"
#include "velmora/engine.hpp"

namespace velmora::py {

// Everything a call says about how its files are run.
struct TaskSettings {
    std::string model;                      // the model, or a pipeline's detector
    std::optional<std::string> classifier;  // a pipeline's classifier
    DetectOptions detect;                   // with the picture's orientation, which classification follows too
    AudioDetectOptions audio;
    std::optional<std::uint32_t> top_k;
    CropSelection crops;  // a pipeline's crops to classify
};

// The tasks that run one model.
struct OneModel {
    static constexpr bool needs_classifier = false;
    using Models = ModelHandle;
    static Result<Models> load(Engine& engine, const TaskSettings& s) { return engine.get_model(s.model); }
};

struct DetectTask : OneModel {
    static constexpr std::string_view name = "detect";
    using Record = DetectResult;
    static Result<Record> run(Engine&, const Models& model, const std::string& path, const TaskSettings& s) {
        Result<Record> result = detect_file(model, path, s.detect);
        if (result) result->model_id = s.model;
        return result;
    }
};

struct ClassifyTask : OneModel {
    static constexpr std::string_view name = "classify";
    using Record = ClassifyResult;
    static Result<Record> run(Engine&, const Models& model, const std::string& path, const TaskSettings& s) {
        Result<Record> result = classify_file(model, path, s.top_k, s.detect.exif_orientation);
        if (result) result->model_id = s.model;
        return result;
    }
};

struct PipelineTask {
    static constexpr std::string_view name = "pipeline";
    static constexpr bool needs_classifier = true;
    using Record = PipelineResult;
    struct Models {
        ModelHandle detector, classifier;
    };
    static Result<Models> load(Engine& engine, const TaskSettings& s) {
        VELMORA_ASSIGN_OR_RETURN(ModelHandle detector, engine.get_model(s.model));
        VELMORA_ASSIGN_OR_RETURN(ModelHandle classifier, engine.get_model(*s.classifier));
        return Models{std::move(detector), std::move(classifier)};
    }
    static Result<Record> run(Engine& engine, const Models& models, const std::string& path, const TaskSettings& s) {
        return run_pipeline(engine.model_dir(), models.detector, s.model, models.classifier, *s.classifier, path,
                            s.detect, s.top_k, s.crops);
    }
};

struct AudioTask : OneModel {
    static constexpr std::string_view name = "audio";
    using Record = AudioResult;
    static Result<Models> load(Engine& engine, const TaskSettings& s) {
        VELMORA_ASSIGN_OR_RETURN(ModelHandle model, engine.get_model(s.model));
        VELMORA_TRY(check_audio_options(model, s.audio));
        return model;
    }
    static Result<Record> run(Engine&, const Models& model, const std::string& path, const TaskSettings& s) {
        Result<Record> result = detect_audio_file(model, path, s.audio);
        if (result) {
            const InferenceStrategy& strategy = model.manifest().strategy;
            result->model_id = s.model;
            result->window_s = s.audio.segment_duration_s.value_or(strategy.segment_duration_s);
            result->stride_s = s.audio.stride_s.value_or(strategy.segment_stride_s);
        }
        return result;
    }
};

using BatchTasks = std::tuple<DetectTask, ClassifyTask, PipelineTask, AudioTask>;

// Calls `f(Task{})` for the task named `name`; false when there is none.
template <typename F>
bool with_task(std::string_view name, F&& f) {
    return std::apply([&](auto... task) { return ((decltype(task)::name == name ? (f(task), true) : false) || ...); },
                      BatchTasks{});
}

// The task names in order, as a message lists them: 'detect', 'classify', 'pipeline' or 'audio'.
inline std::string task_names_text() {
    std::string text;
    std::size_t i = 0;
    constexpr std::size_t count = std::tuple_size_v<BatchTasks>;
    std::apply(
        [&](auto... task) {
            ((text += (i == 0           ? ""
                       : i + 1 == count ? " or "
                                        : ", ") +
                      ("'" + std::string(decltype(task)::name) + "'"),
              ++i),
             ...);
        },
        BatchTasks{});
    return text;
}

}  // namespace velmora::py
