// PyEngine's batch calls, _process_file and _process_files: argument conversion, then the rows of
// batch_tasks.hpp; the per-file work, and how _process_files accounts for each file, are the core's.
#include <cmath>

#include "argument_conversion.hpp"
#include "batch.hpp"
#include "batch_tasks.hpp"
#include "engine_methods.hpp"
#include "py_engine.hpp"
#include "record_encoding.hpp"
#include "result_types.hpp"
#include "velmora/batch_run.hpp"
#include "velmora/capture.hpp"
#include "velmora/classify.hpp"
#include "velmora/detect.hpp"
#include "velmora/detect_audio.hpp"
#include "velmora/model_input.hpp"

namespace velmora::py {

// None, or any object that converts to float, narrowed to f32.
bool optional_f32(PyObject* object, const char* name, std::optional<float>& out) {
    // An omitted argument arrives as nullptr and is treated like None: `out` keeps what it held,
    // so the caller's default stands.
    if (object == nullptr || object == Py_None) return true;
    const double value = PyFloat_AsDouble(object);
    // -1.0 is both a valid result and CPython's error marker, so only a pending exception tells
    // them apart; a caller passing -1.0 goes through.
    if (value == -1.0 && PyErr_Occurred()) {
        // Only "this is not a number" becomes our message; KeyboardInterrupt, MemoryError or an
        // error raised inside __float__ go through as they are.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        // The pending error is cleared first, because the type's name must not be looked up with
        // an exception still set.
        PyErr_Clear();
        Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(object)));
        PyErr_Format(PyExc_TypeError, "argument '%s' must be float or None, not %S", name, type_name.get());
        return false;
    }
    // Nothing is refused by value here: NaN and infinities pass, and callers that cannot take them
    // test the narrowed float afterwards.
    out = static_cast<float>(value);
    return true;
}

// None, or any object with an integer index in 0..4294967295.
bool optional_u32(PyObject* object, const char* name, std::optional<std::uint32_t>& out) {
    if (object == nullptr || object == Py_None) return true;
    // PyNumber_Index takes int and objects with __index__ but no float, so 5.0 is a TypeError here
    // and is not cut down to 5.
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();
        Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(object)));
        PyErr_Format(PyExc_TypeError, "argument '%s' must be int or None, not %S", name, type_name.get());
        return false;
    }
    // The value goes through a local, so a number that to_u32 refuses leaves `out` as it was.
    std::uint32_t value = 0;
    if (!to_u32(index.get(), name, value)) return false;
    out = value;
    return true;
}

namespace {

// A batch of `Task` over `paths`, its files run as `settings` say.
template <typename Task>
PyObject* run_task(PyObject* self, PyTypeObject* defining_class, const BatchPaths& paths, PyObject* callback,
                   const TaskSettings& settings) {
    // The module state is reached through the class that defines the method, not through the type
    // of `self`, which may be a subclass.
    ModuleState* state = state_of_type(defining_class);
    Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
    // The three callables run under different GIL states: run_batch calls the first two with the
    // GIL released, so they must not touch Python objects, and the last one with it held, since it
    // creates them. All capture by reference, which holds because run_batch is done with them
    // before it returns.
    return run_batch<typename Task::Record>(
        state, paths, callback != nullptr ? callback : Py_None, [&] { return Task::load(engine, settings); },
        [&](const typename Task::Models& models, const std::string& path) {
            return Task::run(engine, models, path, settings);
        },
        [&](typename Task::Record&& record) { return wrap(state, std::move(record)); });
}

}  // namespace

// Converts everything it needs from Python while the GIL is held, so that the batch itself works
// on plain C++ values. A missing progress callback stays nullptr here and becomes None in
// run_task.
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
        // The hook lets Ctrl-C stop the work inside a file. check_signals reports a raising
        // handler as Interrupted, and run_batch then returns with the handler's exception instead
        // of counting the file as skipped.
        settings.detect.check_interrupt = check_signals;
        return run_task<DetectTask>(self, defining_class, paths, values[4], settings);
    });
}

// Works as engine_detect does but sets no interrupt hook: ClassifyTask passes only top_k and the
// orientation to the core, so signals are seen between files, where run_batch looks for them.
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
    // Runs first so that the range test below sees the value as the engine will use it, after
    // narrowing. For None it leaves `out` alone, and an empty `out` then skips the test.
    if (!optional_f32(object, name, out)) return false;
    // Testing the float and not the double matters at the edges: 1e-50 is positive as a double but
    // narrows to 0 and is refused. NaN fails isfinite. A refused value is left in `out`, so the
    // caller has to give up its settings on false, as the callers here do.
    if (out && !(std::isfinite(*out) && *out > 0.0f)) {
        PyErr_Format(PyExc_ValueError, "%s must be a finite positive number", name);
        return false;
    }
    return true;
}

// The threshold goes into settings.audio, the only options AudioTask reads. Stride and segment
// length are checked here for being finite and positive; AudioTask::load then checks the audio
// options against the loaded model once, before the first file.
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

// Takes two model names: the detector goes into settings.model and the classifier into its own
// optional field, which is where PipelineTask looks for them.
PyObject* engine_pipeline(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"paths",     "detector", "classifier",
                                            "threshold", "top_k",    "progress_callback"};
        PyObject* values[6];
        if (!bind_arguments("pipeline", names, 6, 3, args, nargs, kwnames, values)) return nullptr;
        BatchPaths paths;
        TaskSettings settings;
        // A plain string for to_utf8 to write into, since the settings hold the classifier as an
        // optional.
        std::string classifier;
        if (!convert_paths(values[0], paths) || !to_utf8(values[1], "detector", settings.model) ||
            !to_utf8(values[2], "classifier", classifier) ||
            !optional_f32(values[3], "threshold", settings.detect.threshold) ||
            !optional_u32(values[4], "top_k", settings.top_k))
            return nullptr;
        // Has to be set before the pair check and run_task below: both the check and PipelineTask
        // dereference the optional without testing it.
        settings.classifier = std::move(classifier);
        settings.detect.check_interrupt = check_signals;
        // The pair is checked before any model is loaded or any file is read.
        Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        // A refused pair raises for the whole call. Left to the per-file run, the same mistake
        // could only show up as a skipped file with a warning.
        if (Status pair = check_pipeline_models(engine.model_dir(), settings.model, *settings.classifier); !pair)
            return raise(state_of_type(defining_class), pair.error());
        return run_task<PipelineTask>(self, defining_class, paths, values[5], settings);
    });
}

namespace {

// The arguments `_process_file` and `_process_files` share after the path(s): task, model,
// classifier, threshold, top_k.
bool task_arguments(PyObject* const* values, std::string& task, TaskSettings& settings) {
    // Reads by position, in the order task, model, classifier, threshold, top_k. Both callers have
    // their path argument between task and model, so they repack their values into an array of
    // five before calling.
    if (!to_utf8(values[0], "task", task) || !to_utf8(values[1], "model", settings.model) ||
        !optional_f32(values[3], "threshold", settings.detect.threshold) ||
        !optional_u32(values[4], "top_k", settings.top_k))
        return false;
    // An absent classifier is no error at this point, because the task's row has not been looked
    // up yet; has_models refuses it later for a task that needs one.
    if (values[2] != nullptr && values[2] != Py_None) {
        std::string name;
        if (!to_utf8(values[2], "classifier", name)) return false;
        settings.classifier = std::move(name);
    }
    // One threshold argument serves all tasks. AudioTask reads settings.audio and the other rows
    // do not, so the value is copied to both places, an empty one included.
    settings.audio.threshold = settings.detect.threshold;
    return true;
}

}  // namespace

// None, or a list or tuple of str.
bool optional_names(PyObject* object, const char* name, std::optional<std::vector<std::string>>& out) {
    if (object == nullptr || object == Py_None) return true;
    // Accepting any sequence would let a bare str through, and "cat" would become the three names
    // "c", "a" and "t".
    if (!PyList_Check(object) && !PyTuple_Check(object)) {
        PyErr_Format(PyExc_TypeError, "argument '%s' must be a list of str or None", name);
        return false;
    }
    // Works on a tuple so that the length and the borrowed items stay fixed while they are
    // converted, even if the caller's list changes.
    Ref items = Ref::steal(PySequence_Tuple(object));
    if (!items) return false;
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < PyTuple_Size(items.get()); ++i) {
        std::string text;
        if (!to_utf8(PyTuple_GetItem(items.get(), i), name, text)) return false;
        names.push_back(std::move(text));
    }
    // Assigned only after every item has converted, so a bad item leaves `out` untouched. An empty
    // list gives an empty vector, which is not the same as the empty optional left by None.
    out = std::move(names);
    return true;
}

namespace {

// The keyword arguments the tool's calls take beyond the shared ones, as the batch calls spell
// them: max_detections, stride_s, segment_duration_s; which crops a pipeline classifies:
// classify_only (labels), classify_except (labels), classification_threshold; and exif_orientation
// (the batch calls always ignore it).
bool run_options(PyObject* const* values, TaskSettings& settings) {
    // `values` points at seven consecutive slots in the order of the comment above: they start at
    // index 6 in _process_file and at index 9 in _process_files. A new option has to be added at
    // the same place in both name lists, and their array sizes and counts raised. These two
    // settings go through local optionals so that an absent argument keeps the default in
    // settings.crops.
    std::optional<std::vector<std::string>> except;
    std::optional<float> min_confidence;
    if (!optional_u32(values[0], "max_detections", settings.detect.max_detections) ||
        !optional_positive_f32(values[1], "stride_s", settings.audio.stride_s) ||
        !optional_positive_f32(values[2], "segment_duration_s", settings.audio.segment_duration_s) ||
        !optional_names(values[3], "classify_only", settings.crops.only) ||
        !optional_names(values[4], "classify_except", except) ||
        !optional_f32(values[5], "classification_threshold", min_confidence) ||
        !optional_orientation(values[6], "exif_orientation", settings.detect.exif_orientation))
        return false;
    if (except) settings.crops.except = std::move(*except);
    if (min_confidence) {
        // Only NaN and infinities are refused; zero and negative thresholds are let through,
        // unlike the stride and segment length above.
        if (!std::isfinite(*min_confidence)) {
            PyErr_SetString(PyExc_ValueError, "classification_threshold must be a finite number");
            return false;
        }
        settings.crops.min_confidence = *min_confidence;
    }
    return true;
}

// Must be called with the GIL held and before Task::load, since PipelineTask::load dereferences
// the classifier. On false the exception is already set and the caller only has to return.
template <typename Task>
bool has_models(const TaskSettings& settings) {
    if (Task::needs_classifier && !settings.classifier) {
        PyErr_SetString(PyExc_TypeError, "a pipeline needs a classifier");
        return false;
    }
    return true;
}

// Always returns nullptr, so a caller can return its result directly. The names come from the task
// rows: "task must be 'detect', 'classify', 'pipeline' or 'audio'".
PyObject* unknown_task() {
    const std::string message = "task must be " + task_names_text();
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
}

}  // namespace

// One file at a time, for callers that need every file's outcome the moment it is known (the
// command-line tool's run store): the result, or VelmoraEngineError with the file's own reason.
PyObject* engine_process_file(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"task",
                                            "path",
                                            "model",
                                            "classifier",
                                            "threshold",
                                            "top_k",
                                            "max_detections",
                                            "stride_s",
                                            "segment_duration_s",
                                            "classify_only",
                                            "classify_except",
                                            "classification_threshold",
                                            "exif_orientation"};
        PyObject* values[13];
        if (!bind_arguments("_process_file", names, 13, 3, args, nargs, kwnames, values)) return nullptr;
        // Picks out what task_arguments expects, leaving out values[1], the path, which is
        // converted on its own below.
        PyObject* const rest[] = {values[0], values[2], values[3], values[4], values[5]};
        std::string task, path;
        TaskSettings settings;
        if (!task_arguments(rest, task, settings) || !run_options(values + 6, settings) ||
            !to_fs_path(values[1], "path", path))
            return nullptr;
        // The task's row is not known yet, so both option sets get the hook; the row then uses the
        // one it reads.
        settings.detect.check_interrupt = check_signals;
        settings.audio.check_interrupt = check_signals;
        ModuleState* state = state_of_type(defining_class);
        Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        // Set only when a result object has been made. Every early return in the lambda below
        // leaves it nullptr with a Python exception set.
        PyObject* out = nullptr;
        // The lambda is compiled once for each task row but called only for the row whose name
        // matches. `known` says whether there was such a row, not whether the file succeeded.
        const bool known = with_task(task, [&](auto row) {
            using Task = decltype(row);
            if (!has_models<Task>(settings)) return;
            // The outcome is carried out of the GIL-free block in plain C++ values, because
            // neither a Python exception nor a result object may be made until the GIL is back.
            // Exactly one of the two is filled.
            std::optional<EngineError> error;
            std::optional<typename Task::Record> record;
            {
                GilReleased released;  // taken back by reacquire(), not the destructor (see run_batch)
                {
                    // A model that fails to load and a file that fails to run end in the same
                    // `error`: with a single file there is nothing to skip to, so either one
                    // becomes the call's exception.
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
                // For Interrupted the signal handler's own exception is already set, and raising
                // here would replace it, for example hiding a KeyboardInterrupt.
                if (error->kind() != ErrorKind::Interrupted) raise(state, *error);
                return;
            }
            out = wrap(state, std::move(*record));
        });
        // A known task that failed returns nullptr with its own exception; only a name without a
        // row gets the message about task names.
        return known ? out : unknown_task();
    });
}

namespace {

// (record, capture time, None, False) or (None, None, reason, retry) as a new tuple; with an
// encoding, (..., text, labels) or (..., None, None), and the record None unless `results`.
template <typename Record>
PyObject* outcome_tuple(ModuleState* state, FileOutcome<Record>&& outcome, bool encoded, bool results) {
    // Decodes strictly as UTF-8 and gives nullptr with an exception for other bytes, which the
    // loop over `parts` picks up. The failure reason below goes through text_lossy instead.
    auto text = [](const std::string& value) {
        return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
    };
    const bool finished = outcome.record.has_value();
    Ref pair;
    // Built only when an encoding was asked for. A failed file gets a pair of None, so the tuples
    // of one call all have six items whatever happened to each file.
    if (encoded) {
        pair = finished ? Ref::steal(encoded_pair(outcome.encoded, outcome.labels))
                        : Ref::steal(PyTuple_Pack(2, Py_None, Py_None));
        if (!pair) return nullptr;
    }
    // Each part owns its reference, so an early return frees what was built so far. PyTuple_Pack
    // takes references of its own, and these are dropped at the end.
    Ref parts[4];
    if (finished) {
        // With `results` false the record is never wrapped, which saves building a Python object
        // the caller did not want. None is given a new reference because Ref::steal takes over
        // one.
        parts[0] = Ref::steal(results ? wrap(state, std::move(*outcome.record)) : Py_NewRef(Py_None));
        parts[1] = Ref::steal(outcome.captured ? text(*outcome.captured) : Py_NewRef(Py_None));
        parts[2] = Ref::steal(Py_NewRef(Py_None));
    } else {
        parts[0] = Ref::steal(Py_NewRef(Py_None));
        parts[1] = Ref::steal(Py_NewRef(Py_None));
        parts[2] = Ref::steal(text_lossy(outcome.failure));
    }
    parts[3] = Ref::steal(PyBool_FromLong(outcome.retry ? 1 : 0));
    for (const Ref& part : parts)
        if (!part) return nullptr;
    if (!encoded) return PyTuple_Pack(4, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get());
    // Both items are borrowed from `pair`, which lives until the new tuple has taken its own
    // references.
    PyObject* text_part = PyTuple_GetItem(pair.get(), 0);  // borrowed
    PyObject* labels_part = PyTuple_GetItem(pair.get(), 1);
    return PyTuple_Pack(6, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(), text_part, labels_part);
}

}  // namespace

// Many files in one call with the GIL released throughout, for callers that record each file's
// outcome themselves (the command-line tool): one outcome tuple a file, in order, and no warning
// logged for a failed file. Only a model that cannot serve the task fails the call. Nothing here
// looks for signals: a caller on a thread of its own keeps the calls short and stops between them.
PyObject* engine_process_files(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"task",
                                            "paths",
                                            "model",
                                            "classifier",
                                            "threshold",
                                            "top_k",
                                            "capture_times",
                                            "encode",
                                            "results",
                                            "max_detections",
                                            "stride_s",
                                            "segment_duration_s",
                                            "classify_only",
                                            "classify_except",
                                            "classification_threshold",
                                            "exif_orientation"};
        PyObject* values[16];
        if (!bind_arguments("_process_files", names, 16, 3, args, nargs, kwnames, values)) return nullptr;
        // The same repacking as in _process_file: values[1] holds the paths and is converted
        // separately.
        PyObject* const rest[] = {values[0], values[2], values[3], values[4], values[5]};
        std::string task;
        TaskSettings settings;
        BatchPaths paths;
        if (!task_arguments(rest, task, settings) || !run_options(values + 9, settings) ||
            !convert_paths(values[1], paths))
            return nullptr;
        // Absent means false. PyObject_IsTrue runs the object's own truth test, which may raise,
        // hence the third result, -1.
        const int capture_times = values[6] != nullptr ? PyObject_IsTrue(values[6]) : 0;
        if (capture_times < 0) return nullptr;
        BatchRunOptions options;
        options.capture_times = capture_times != 0;
        // encode: (format, precision, class_threshold) of the run's document, whose records are then
        // encoded by the core, without the GIL; results=False leaves the result objects out.
        if (values[7] != nullptr && values[7] != Py_None) {
            PyObject *format = nullptr, *precision = nullptr, *class_threshold = nullptr;
            // The type test comes first because PyArg_UnpackTuple is meant for tuples only. The
            // three pointers it fills are borrowed from the tuple, which the call's arguments keep
            // alive.
            if (!PyTuple_Check(values[7]) ||
                !PyArg_UnpackTuple(values[7], "encode", 3, 3, &format, &precision, &class_threshold)) {
                // A tuple of the wrong length already has PyArg_UnpackTuple's TypeError set, and
                // that one is kept. A value that is no tuple has set nothing yet.
                if (!PyErr_Occurred())
                    PyErr_SetString(PyExc_TypeError, "encode must be a tuple (format, precision, class_threshold)");
                return nullptr;
            }
            // emplace() switches encoding on before the arguments are checked, which does no harm
            // because a failure ends the call. From here on, whether options.encoding holds a
            // value also decides between tuples of four and six items.
            if (!encoding_arguments(format, precision, class_threshold, options.encoding.emplace())) return nullptr;
        }
        // Absent means true, the opposite of capture_times. It applies without an encoding too:
        // results=False then gives None in place of each finished file's record.
        const int results = values[8] != nullptr ? PyObject_IsTrue(values[8]) : 1;
        if (results < 0) return nullptr;
        ModuleState* state = state_of_type(defining_class);
        Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        PyObject* out = nullptr;
        const bool known = with_task(task, [&](auto row) {
            using Task = decltype(row);
            if (!has_models<Task>(settings)) return;
            // Only a failed load fills this; what goes wrong with a single file stays inside that
            // file's outcome.
            std::optional<EngineError> error;
            std::vector<FileOutcome<typename Task::Record>> outcomes;
            {
                GilReleased released;  // taken back by reacquire(), not the destructor (see run_batch)
                {
                    Result<typename Task::Models> models = Task::load(engine, settings);
                    if (!models) {
                        error = models.error();
                    } else {
                        // Refers to the loaded models and the settings by reference, so it must
                        // not outlive this block. process_files calls it with a path and the place
                        // where that file's capture metadata should go.
                        const FileRun<typename Task::Record> run = [&](const std::string& path,
                                                                       std::optional<CaptureMetadata>* capture) {
                            // The target changes from file to file but is written into the one
                            // shared settings object, so two files must not go through this
                            // function at the same time. DetectTask and PipelineTask pass
                            // settings.detect on as a whole; the other two rows do not, so the
                            // pointer does not reach their calls.
                            settings.detect.capture = capture;
                            return Task::run(engine, *models, path, settings);
                        };
                        // `files` and `refused` run in parallel: entry i of `refused` is the
                        // reason file i cannot be opened, or empty.
                        outcomes = process_files(paths.files, paths.refused, run, options);
                    }
                }  // the models are let go without the GIL
                released.reacquire();
            }
            if (error) {
                // Needs no exception for Interrupted, unlike _process_file, because this call sets
                // no interrupt hook.
                raise(state, *error);
                return;
            }
            Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
            if (!list) return;
            for (std::size_t i = 0; i < outcomes.size(); ++i) {
                // Each outcome is moved into its tuple, so the records are handed over one by one
                // and a long run is not held twice.
                PyObject* item =
                    outcome_tuple(state, std::move(outcomes[i]), options.encoding.has_value(), results != 0);
                if (item == nullptr) return;
                // PyList_SetItem takes over the reference to `item`, so it is not released here.
                PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
            }
            // The only place `out` is set: a tuple that fails halfway drops the partly filled list
            // and leaves nullptr.
            out = list.release();
        });
        return known ? out : unknown_task();
    });
}

PyObject* engine_batch_tasks(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* {
        // Sized from the BatchTasks type itself, so a task added to that tuple appears here
        // without a change.
        Ref tasks = Ref::steal(PyTuple_New(std::tuple_size_v<BatchTasks>));
        if (!tasks) return nullptr;
        Py_ssize_t index = 0;
        // Once a name fails, the && below skips the remaining ones, so no further Python call runs
        // with that exception set. The comma fold goes from left to right, which keeps `index` in
        // the order of the rows.
        bool built = true;
        std::apply(
            [&](auto... task) {
                ((built = built &&
                          [&] {
                              // The length is passed along because a string_view does not promise
                              // a terminating zero.
                              PyObject* name = PyUnicode_FromStringAndSize(
                                  decltype(task)::name.data(), static_cast<Py_ssize_t>(decltype(task)::name.size()));
                              // PyTuple_SetItem takes over `name` even when it fails, so there is
                              // nothing to release on either way out.
                              return name != nullptr && PyTuple_SetItem(tasks.get(), index++, name) == 0;
                          }()),
                 ...);
            },
            BatchTasks{});
        return built ? tasks.release() : nullptr;
    });
}

// Returns the tensor a model would be given for one picture as (bytes, shape), without turning it
// into a list of Python floats. Model lookup and preprocessing run with the GIL released; the
// Python objects are built afterwards.
PyObject* engine_model_input(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"model", "path", "exif_orientation"};
        PyObject* values[3];
        if (!bind_arguments("_model_input", names, 3, 2, args, nargs, kwnames, values)) return nullptr;
        std::string model_id, path;
        ExifOrientation orientation = ExifOrientation::Ignore;
        if (!to_utf8(values[0], "model", model_id) || !to_fs_path(values[1], "path", path) ||
            !optional_orientation(values[2], "exif_orientation", orientation))
            return nullptr;
        ModuleState* state = state_of_type(defining_class);
        Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        // Starts empty and is filled exactly once in the block below, so it can be dereferenced
        // without a test after that.
        std::optional<Result<ModelInput>> input;
        {
            GilReleased released;  // taken back by reacquire(), not the destructor (see run_batch)
            {
                Result<ModelHandle> model = engine.get_model(model_id);
                // A failed model lookup is repackaged as a failed ModelInput, so the one test
                // after the block covers both steps.
                input = model ? model_input_file(*model, path, orientation) : Result<ModelInput>(fail(model.error()));
            }
            released.reacquire();
        }
        if (!*input) return raise(state, input->error());
        Ref shape = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>((*input)->shape.size())));
        if (!shape) return nullptr;
        for (std::size_t i = 0; i < (*input)->shape.size(); ++i) {
            PyObject* dimension = PyLong_FromLongLong((*input)->shape[i]);
            // The slots not yet filled are still null, which a tuple allows when it is freed, so
            // `shape` can be dropped at this point.
            if (dimension == nullptr) return nullptr;
            PyTuple_SetItem(shape.get(), static_cast<Py_ssize_t>(i), dimension);  // steals
        }
        const std::vector<float>& tensor = (*input)->values;
        // Copies the floats as they lie in memory, in the machine's byte order: 12 values of four
        // bytes give 48 bytes. The reader has to interpret them as 32-bit floats and apply the
        // shape itself.
        Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(tensor.data()),
                                                         static_cast<Py_ssize_t>(tensor.size() * sizeof(float))));
        if (!bytes) return nullptr;
        return PyTuple_Pack(2, bytes.get(), shape.get());
    });
}

// Drives a callback through the same call_progress the batches use, without a model or a file.
// With n = 2 the callback gets (0, 2, "test_0.jpg") and then (1, 2, "test_1.jpg").
PyObject* invoke_test_progress_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"cb", "n"};
        PyObject* values[2];
        if (!bind_arguments("_invoke_test_progress_callback", names, 2, 2, args, nargs, kwnames, values))
            return nullptr;
        Ref index = Ref::steal(PyNumber_Index(values[1]));
        if (!index) return nullptr;
        const Py_ssize_t n = PyLong_AsSsize_t(index.get());
        // -1 is also what a caller's own -1 converts to, so only a pending exception means failure
        // here; a plain -1 goes on to the test below.
        if (n == -1 && PyErr_Occurred()) return nullptr;
        if (n < 0) {
            PyErr_SetString(PyExc_OverflowError, "argument 'n' must be a non-negative int");
            return nullptr;
        }
        // Stops at the first callback that raises and passes its exception on. With n = 0 the
        // callback is never called and the result is None.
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
