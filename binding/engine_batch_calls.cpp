// PyEngine's batch calls and _process_file: argument conversion, then the rows of batch_tasks.hpp;
// the per-file work is the core's.
#include <cmath>

#include "batch.hpp"
#include "batch_tasks.hpp"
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

// A batch of `Task` over `paths`, its files run as `settings` say.
template <typename Task>
PyObject* run_task(PyObject* self, PyTypeObject* defining_class, const BatchPaths& paths, PyObject* callback,
                   const TaskSettings& settings) {
    ModuleState* state = state_of_type(defining_class);
    Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
    return run_batch<typename Task::Record>(
        state, paths, callback != nullptr ? callback : Py_None, [&] { return Task::load(engine, settings); },
        [&](const typename Task::Models& models, const std::string& path) {
            return Task::run(engine, models, path, settings);
        },
        [&](typename Task::Record&& record) { return wrap(state, std::move(record)); });
}

}  // namespace

PyObject* engine_detect(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"paths", "model", "threshold", "max_detections", "progress_callback"};
        PyObject* values[5];
        if (!bind_arguments("detect", names, 5, 2, args, nargs, kwnames, values)) return nullptr;
        BatchPaths paths;
        TaskSettings settings;
        if (!convert_paths(values[0], paths) || !to_utf8(values[1], "model", settings.model) ||
            !optional_f32(values[2], "threshold", settings.detect.threshold) ||
            !optional_u32(values[3], "max_detections", settings.detect.max_detections))
            return nullptr;
        settings.detect.check_interrupt = check_signals;
        return run_task<DetectTask>(self, defining_class, paths, values[4], settings);
    });
}

PyObject* engine_classify(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"paths", "model", "top_k", "progress_callback"};
        PyObject* values[4];
        if (!bind_arguments("classify", names, 4, 2, args, nargs, kwnames, values)) return nullptr;
        BatchPaths paths;
        TaskSettings settings;
        if (!convert_paths(values[0], paths) || !to_utf8(values[1], "model", settings.model) ||
            !optional_u32(values[2], "top_k", settings.top_k))
            return nullptr;
        return run_task<ClassifyTask>(self, defining_class, paths, values[3], settings);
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
        TaskSettings settings;
        if (!convert_paths(values[0], paths) || !to_utf8(values[1], "model", settings.model) ||
            !optional_f32(values[2], "threshold", settings.audio.threshold) ||
            !optional_positive_f32(values[3], "stride_s", settings.audio.stride_s) ||
            !optional_positive_f32(values[4], "segment_duration_s", settings.audio.segment_duration_s))
            return nullptr;
        settings.audio.check_interrupt = check_signals;
        return run_task<AudioTask>(self, defining_class, paths, values[5], settings);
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
        TaskSettings settings;
        std::string classifier;
        if (!convert_paths(values[0], paths) || !to_utf8(values[1], "detector", settings.model) ||
            !to_utf8(values[2], "classifier", classifier) ||
            !optional_f32(values[3], "threshold", settings.detect.threshold) ||
            !optional_u32(values[4], "top_k", settings.top_k))
            return nullptr;
        settings.classifier = std::move(classifier);
        settings.detect.check_interrupt = check_signals;
        // The pair is checked before any model is loaded or any file is read.
        Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        if (Status pair = check_pipeline_models(engine.model_dir(), settings.model, *settings.classifier); !pair)
            return raise(state_of_type(defining_class), pair.error());
        return run_task<PipelineTask>(self, defining_class, paths, values[5], settings);
    });
}

// One file at a time, for callers that need every file's outcome the moment it is known (the
// command-line tool's run store): the result, or VelmoraEngineError with the file's own reason.
PyObject* engine_process_file(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"task", "path", "model", "classifier", "threshold", "top_k"};
        PyObject* values[6];
        if (!bind_arguments("_process_file", names, 6, 3, args, nargs, kwnames, values)) return nullptr;
        std::string task, path;
        TaskSettings settings;
        if (!to_utf8(values[0], "task", task) || !to_fs_path(values[1], "path", path) ||
            !to_utf8(values[2], "model", settings.model) ||
            !optional_f32(values[4], "threshold", settings.detect.threshold) ||
            !optional_u32(values[5], "top_k", settings.top_k))
            return nullptr;
        if (values[3] != nullptr && values[3] != Py_None) {
            std::string name;
            if (!to_utf8(values[3], "classifier", name)) return nullptr;
            settings.classifier = std::move(name);
        }
        settings.detect.check_interrupt = check_signals;
        settings.audio.threshold = settings.detect.threshold;
        settings.audio.check_interrupt = check_signals;
        ModuleState* state = state_of_type(defining_class);
        Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        PyObject* out = nullptr;
        const bool known = with_task(task, [&](auto row) {
            using Task = decltype(row);
            if (Task::needs_classifier && !settings.classifier) {
                PyErr_SetString(PyExc_TypeError, "a pipeline needs a classifier");
                return;
            }
            std::optional<EngineError> error;
            std::optional<typename Task::Record> record;
            {
                GilReleased released;  // taken back by reacquire(), not the destructor (see run_batch)
                {
                    Result<typename Task::Models> models = Task::load(engine, settings);
                    if (!models) {
                        error = models.error();
                    } else {
                        Result<typename Task::Record> result = Task::run(engine, *models, path, settings);
                        if (result)
                            record = std::move(*result);
                        else
                            error = result.error();
                    }
                }  // the models are let go without the GIL
                released.reacquire();
            }
            if (error) {
                if (error->kind() != ErrorKind::Interrupted) raise(state, *error);
                return;
            }
            out = wrap(state, std::move(*record));
        });
        if (!known) {
            const std::string message = "task must be " + task_names_text();
            PyErr_SetString(PyExc_ValueError, message.c_str());
            return nullptr;
        }
        return out;
    });
}

PyObject* engine_batch_tasks(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* {
        Ref tasks = Ref::steal(PyTuple_New(std::tuple_size_v<BatchTasks>));
        if (!tasks) return nullptr;
        Py_ssize_t index = 0;
        bool built = true;
        std::apply(
            [&](auto... task) {
                ((built = built &&
                          [&] {
                              PyObject* name = PyUnicode_FromStringAndSize(
                                  decltype(task)::name.data(), static_cast<Py_ssize_t>(decltype(task)::name.size()));
                              return name != nullptr && PyTuple_SetItem(tasks.get(), index++, name) == 0;
                          }()),
                 ...);
            },
            BatchTasks{});
        return built ? tasks.release() : nullptr;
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
