// PyEngine.detect (and the other batch calls as they arrive): argument conversion and the batch
// shape; the per-file work is the core's.
#include <cmath>

#include "batch.hpp"
#include "engine_methods.hpp"
#include "py_engine.hpp"
#include "result_types.hpp"
#include "velmora/classify.hpp"
#include "velmora/detect.hpp"
#include "velmora/detect_audio.hpp"

namespace velmora::py {
namespace {

// None, or any object that converts to float, narrowed to f32.
bool optional_f32(PyObject* object, const char* name, std::optional<float>& out) {
    if (object == nullptr || object == Py_None) return true;
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        // Only "this is not a number" becomes our message; KeyboardInterrupt, MemoryError or an
        // error raised inside __float__ go through as they are.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();
        Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(object)));
        PyErr_Format(PyExc_TypeError, "argument '%s' must be float or None, not %S", name, type_name.get());
        return false;
    }
    out = static_cast<float>(value);
    return true;
}

// None, or any object with an integer index in 0..4294967295.
bool optional_u32(PyObject* object, const char* name, std::optional<std::uint32_t>& out) {
    if (object == nullptr || object == Py_None) return true;
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();
        Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(object)));
        PyErr_Format(PyExc_TypeError, "argument '%s' must be int or None, not %S", name, type_name.get());
        return false;
    }
    std::uint32_t value = 0;
    if (!to_u32(index.get(), name, value)) return false;
    out = value;
    return true;
}

}  // namespace

PyObject* engine_detect(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"paths", "model", "threshold", "max_detections", "progress_callback"};
        PyObject* values[5];
        if (!bind_arguments("detect", names, 5, 2, args, nargs, kwnames, values)) return nullptr;
        BatchPaths paths;
        std::string model;
        DetectOptions options;
        if (!convert_paths(values[0], paths) || !to_utf8(values[1], "model", model) ||
            !optional_f32(values[2], "threshold", options.threshold) ||
            !optional_u32(values[3], "max_detections", options.max_detections))
            return nullptr;
        options.check_interrupt = check_signals;
        PyObject* callback = values[4] != nullptr ? values[4] : Py_None;
        ModuleState* state = state_of_type(defining_class);
        Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        return run_batch<DetectResult>(
            state, paths, callback, [&] { return engine.get_model(model); },
            [&](const ModelHandle& handle, const std::string& path) {
                Result<DetectResult> result = detect_file(handle, path, options);
                if (result) result->model_id = model;
                return result;
            },
            [&](DetectResult&& record) { return wrap(state, std::move(record)); });
    });
}

PyObject* engine_classify(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"paths", "model", "top_k", "progress_callback"};
        PyObject* values[4];
        if (!bind_arguments("classify", names, 4, 2, args, nargs, kwnames, values)) return nullptr;
        BatchPaths paths;
        std::string model;
        std::optional<std::uint32_t> top_k;
        if (!convert_paths(values[0], paths) || !to_utf8(values[1], "model", model) ||
            !optional_u32(values[2], "top_k", top_k))
            return nullptr;
        PyObject* callback = values[3] != nullptr ? values[3] : Py_None;
        ModuleState* state = state_of_type(defining_class);
        Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        return run_batch<ClassifyResult>(
            state, paths, callback, [&] { return engine.get_model(model); },
            [&](const ModelHandle& handle, const std::string& path) {
                Result<ClassifyResult> result = classify_file(handle, path, top_k);
                if (result) result->model_id = model;
                return result;
            },
            [&](ClassifyResult&& record) { return wrap(state, std::move(record)); });
    });
}

// None, or a float whose single-precision value is finite and positive; ValueError otherwise.
bool optional_positive_f32(PyObject* object, const char* name, std::optional<float>& out) {
    if (!optional_f32(object, name, out)) return false;
    if (out && !(std::isfinite(*out) && *out > 0.0f)) {
        PyErr_Format(PyExc_ValueError, "%s must be a finite positive number", name);
        return false;
    }
    return true;
}

PyObject* engine_detect_audio(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {
            "paths", "model", "threshold", "stride_s", "segment_duration_s", "progress_callback"};
        PyObject* values[6];
        if (!bind_arguments("detect_audio", names, 6, 2, args, nargs, kwnames, values)) return nullptr;
        BatchPaths paths;
        std::string model;
        AudioDetectOptions options;
        if (!convert_paths(values[0], paths) || !to_utf8(values[1], "model", model) ||
            !optional_f32(values[2], "threshold", options.threshold) ||
            !optional_positive_f32(values[3], "stride_s", options.stride_s) ||
            !optional_positive_f32(values[4], "segment_duration_s", options.segment_duration_s))
            return nullptr;
        options.check_interrupt = check_signals;
        PyObject* callback = values[5] != nullptr ? values[5] : Py_None;
        ModuleState* state = state_of_type(defining_class);
        Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        return run_batch<AudioResult>(
            state, paths, callback, [&] { return engine.get_model(model); },
            [&](const ModelHandle& handle, const std::string& path) {
                Result<AudioResult> result = detect_audio_file(handle, path, options);
                if (result) {
                    const InferenceStrategy& strategy = handle.manifest().strategy;
                    result->model_id = model;
                    result->window_s = options.segment_duration_s.value_or(strategy.segment_duration_s);
                    result->stride_s = options.stride_s.value_or(strategy.segment_stride_s);
                }
                return result;
            },
            [&](AudioResult&& record) { return wrap(state, std::move(record)); });
    });
}

PyObject* engine_pipeline(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"paths",     "detector", "classifier",
                                            "threshold", "top_k",    "progress_callback"};
        PyObject* values[6];
        if (!bind_arguments("pipeline", names, 6, 3, args, nargs, kwnames, values)) return nullptr;
        BatchPaths paths;
        std::string detector, classifier;
        DetectOptions options;
        std::optional<std::uint32_t> top_k;
        if (!convert_paths(values[0], paths) || !to_utf8(values[1], "detector", detector) ||
            !to_utf8(values[2], "classifier", classifier) || !optional_f32(values[3], "threshold", options.threshold) ||
            !optional_u32(values[4], "top_k", top_k))
            return nullptr;
        options.check_interrupt = check_signals;
        PyObject* callback = values[5] != nullptr ? values[5] : Py_None;
        ModuleState* state = state_of_type(defining_class);
        Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        // The pair is checked before any model is loaded or any file is read.
        if (Status pair = check_pipeline_models(engine.model_dir(), detector, classifier); !pair)
            return raise(state, pair.error());
        struct Models {
            ModelHandle detector, classifier;
        };
        return run_batch<PipelineResult>(
            state, paths, callback,
            [&]() -> Result<Models> {
                VELMORA_ASSIGN_OR_RETURN(ModelHandle d, engine.get_model(detector));
                VELMORA_ASSIGN_OR_RETURN(ModelHandle c, engine.get_model(classifier));
                return Models{std::move(d), std::move(c)};
            },
            [&](const Models& models, const std::string& path) {
                return run_pipeline(engine.model_dir(), models.detector, detector, models.classifier, classifier, path,
                                    options, top_k);
            },
            [&](PipelineResult&& record) { return wrap(state, std::move(record)); });
    });
}

// One file at a time, for callers that need every file's outcome the moment it is known (the
// command-line tool's journal): the result, or VelmoraEngineError with the file's own reason.
PyObject* engine_process_file(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"task", "path", "model", "classifier", "threshold", "top_k"};
        PyObject* values[6];
        if (!bind_arguments("_process_file", names, 6, 3, args, nargs, kwnames, values)) return nullptr;
        std::string task, path, model;
        std::optional<std::string> classifier;
        DetectOptions options;
        AudioDetectOptions audio;
        std::optional<std::uint32_t> top_k;
        if (!to_utf8(values[0], "task", task) || !to_fs_path(values[1], "path", path) ||
            !to_utf8(values[2], "model", model) || !optional_f32(values[4], "threshold", options.threshold) ||
            !optional_u32(values[5], "top_k", top_k))
            return nullptr;
        if (values[3] != nullptr && values[3] != Py_None) {
            std::string name;
            if (!to_utf8(values[3], "classifier", name)) return nullptr;
            classifier = std::move(name);
        }
        if (task != "detect" && task != "classify" && task != "pipeline" && task != "audio") {
            PyErr_SetString(PyExc_ValueError, "task must be 'detect', 'classify', 'pipeline' or 'audio'");
            return nullptr;
        }
        if (task == "pipeline" && !classifier) {
            PyErr_SetString(PyExc_TypeError, "a pipeline needs a classifier");
            return nullptr;
        }
        options.check_interrupt = check_signals;
        audio.threshold = options.threshold;
        audio.check_interrupt = check_signals;
        ModuleState* state = state_of_type(defining_class);
        Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        std::optional<EngineError> error;
        std::optional<DetectResult> detected;
        std::optional<ClassifyResult> classified;
        std::optional<PipelineResult> piped;
        std::optional<AudioResult> heard;
        {
            GilReleased released;  // taken back by reacquire(), not the destructor (see run_batch)
            {
                auto keep = [&](auto&& result, auto& slot) {
                    if (result)
                        slot = std::move(*result);
                    else
                        error = result.error();
                };
                Result<ModelHandle> handle = engine.get_model(model);
                if (!handle) {
                    error = handle.error();
                } else if (task == "detect") {
                    keep(detect_file(*handle, path, options), detected);
                } else if (task == "classify") {
                    keep(classify_file(*handle, path, top_k), classified);
                } else if (task == "audio") {
                    keep(detect_audio_file(*handle, path, audio), heard);
                } else {
                    Result<ModelHandle> second = engine.get_model(*classifier);
                    if (!second)
                        error = second.error();
                    else
                        keep(run_pipeline(engine.model_dir(), *handle, model, *second, *classifier, path, options,
                                          top_k),
                             piped);
                }
                if (heard) {
                    const InferenceStrategy& strategy = handle->manifest().strategy;
                    heard->window_s = strategy.segment_duration_s;
                    heard->stride_s = strategy.segment_stride_s;
                }
            }  // the models are let go without the GIL
            released.reacquire();
        }
        if (error) {
            if (error->kind() == ErrorKind::Interrupted) return nullptr;
            return raise(state, *error);
        }
        if (detected) {
            detected->model_id = model;
            return wrap(state, std::move(*detected));
        }
        if (classified) {
            classified->model_id = model;
            return wrap(state, std::move(*classified));
        }
        if (heard) {
            heard->model_id = model;
            return wrap(state, std::move(*heard));
        }
        return wrap(state, std::move(*piped));
    });
}

PyObject* invoke_test_progress_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"cb", "n"};
        PyObject* values[2];
        if (!bind_arguments("_invoke_test_progress_callback", names, 2, 2, args, nargs, kwnames, values))
            return nullptr;
        Ref index = Ref::steal(PyNumber_Index(values[1]));
        if (!index) return nullptr;
        const Py_ssize_t n = PyLong_AsSsize_t(index.get());
        if (n == -1 && PyErr_Occurred()) return nullptr;
        if (n < 0) {
            PyErr_SetString(PyExc_OverflowError, "argument 'n' must be a non-negative int");
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref filename = Ref::steal(PyUnicode_FromFormat("test_%zd.jpg", i));
            if (!filename ||
                !call_progress(values[0], static_cast<std::size_t>(i), static_cast<std::size_t>(n), filename.get()))
                return nullptr;
        }
        Py_RETURN_NONE;
    });
}

}  // namespace velmora::py
