// PyEngine: owns one Engine for its whole life. Argument handling and the GIL only; the engine
// logic lives in the core.
#include "py_engine.hpp"

#include <memory>

#include "engine_methods.hpp"
#include "module_state.hpp"
#include "py_support.hpp"
#include "result_types.hpp"
#include "tool_functions.hpp"
#include "velmora/catalog.hpp"

namespace velmora::py {
namespace {

// Every check runs before the Python object exists, and each failed one returns nullptr with an
// exception set. The object is allocated last, once Engine::create has succeeded, because
// engine_repr, the getters and the methods below dereference `engine` without testing it for null.
// Keep that order when adding an argument.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"device", "model_dir", "intra_op_threads", "precision", "sessions", nullptr};
        PyObject* device_arg = nullptr;
        PyObject* model_dir_arg = nullptr;
        // Threads and precision start as None, so leaving them out and passing None mean the same.
        // `sessions` starts as nullptr instead: only omission keeps the default of EngineConfig,
        // and an explicit None reaches to_u32, which raises TypeError.
        PyObject* threads_arg = Py_None;
        PyObject* precision_arg = Py_None;
        PyObject* sessions_arg = nullptr;
        // The format makes device and model_dir required, by position or keyword, and the three
        // after `$` optional and keyword-only. The "O" results are borrowed from args and kwargs,
        // so nothing here releases them.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOO:PyEngine", const_cast<char**>(keywords), &device_arg,
                                         &model_dir_arg, &threads_arg, &precision_arg, &sessions_arg))
            return nullptr;
        // Asking `type` itself for the state works because engine_spec does not allow subclasses:
        // `type` is the very class that add_engine_type tied to the module.
        ModuleState* state = state_of_type(type);

        std::string device_text, lowered_text, model_dir;
        // Checks that the argument is a str before its lower() is called, so another type gets a
        // TypeError naming 'device' rather than an AttributeError.
        if (!to_utf8(device_arg, "device", device_text)) return nullptr;
        // Full Unicode lower-casing, as str.lower() does it.
        Ref lowered = Ref::steal(PyObject_CallMethod(device_arg, "lower", nullptr));
        // The result is checked again because a subclass of str may define a lower() that returns
        // something else. parse_device then gets both the text as written and its lower-case form.
        if (!lowered || !to_utf8(lowered.get(), "device", lowered_text)) return nullptr;
        auto device = parse_device(device_text, lowered_text);
        if (!device) {
            PyErr_SetString(PyExc_RuntimeError, device.error().message().c_str());
            return nullptr;
        }
        // The path is converted with the file-system encoding, not strict UTF-8, so a directory
        // name with undecodable bytes still works. engine_repr turns it back into text with
        // text_lossy.
        if (!to_fs_path(model_dir_arg, "model_dir", model_dir)) return nullptr;

        EngineConfig config;
        config.model_dir = model_dir;
        config.device = *device;
        // Fixed for every engine made here; no constructor argument changes it.
        config.inter_op_threads = 1;
        if (sessions_arg != nullptr) {
            // bool is a subclass of int in Python, so to_u32 would take True as 1. The test has to
            // come before the conversion.
            if (PyBool_Check(sessions_arg)) {
                PyErr_SetString(PyExc_TypeError, "sessions must be an int, not bool");
                return nullptr;
            }
            if (!to_u32(sessions_arg, "sessions", config.sessions)) return nullptr;
            // to_u32 admits 0 and everything up to 4294967295, so the engine's own limits are
            // applied here. For example, sessions=0 converts without error and is then refused
            // with ValueError, while sessions=-1 already fails in to_u32 with OverflowError.
            if (config.sessions < 1 || config.sessions > kMaxSessions) {
                PyErr_Format(PyExc_ValueError, "sessions must be between 1 and %u, got %u",
                             static_cast<unsigned>(kMaxSessions), static_cast<unsigned>(config.sessions));
                return nullptr;
            }
        }
        // The default thread count depends on the number of sessions, so this line must stay after
        // `sessions` has been read. An explicit intra_op_threads replaces the result below and is
        // stored as given, without regard to the session count.
        config.intra_op_threads = intra_op_threads_for(*device, config.sessions);
        if (threads_arg != Py_None) {
            std::uint32_t threads = 0;
            if (PyBool_Check(threads_arg)) {
                PyErr_SetString(PyExc_TypeError, "intra_op_threads must be an int or None, not bool");
                return nullptr;
            }
            if (!to_u32(threads_arg, "intra_op_threads", threads)) return nullptr;
            if (threads < 1 || threads > kMaxIntraOpThreads) {
                PyErr_Format(PyExc_ValueError, "intra_op_threads must be between 1 and %u, got %u",
                             static_cast<unsigned>(kMaxIntraOpThreads), static_cast<unsigned>(threads));
                return nullptr;
            }
            config.intra_op_threads = threads;
        }

        // Without a precision the default of EngineConfig stands. The text is compared as written:
        // unlike the device, it is not lower-cased here first.
        if (precision_arg != Py_None) {
            std::string precision_text;
            if (!to_utf8(precision_arg, "precision", precision_text)) return nullptr;
            const std::optional<InferencePrecision> precision = parse_precision(precision_text);
            if (!precision) {
                PyErr_Format(PyExc_ValueError, "precision must be 'f32' or 'bf16', got %R", precision_arg);
                return nullptr;
            }
            // This needs the parsed device, so it cannot move above parse_device. 'f32' passes on
            // every device; 'bf16' passes with 'openvino' and raises ValueError with any other,
            // quoting the device argument as the caller wrote it.
            if (*precision != InferencePrecision::F32 && device->kind != Device::Kind::OpenVino) {
                PyErr_Format(PyExc_ValueError, "precision '%s' is offered on device 'openvino' only, not %R",
                             display(*precision), device_arg);
                return nullptr;
            }
            config.precision = *precision;
        }

        // `config` is moved from here and must not be read afterwards. A failure to create the
        // engine becomes a VelmoraEngineError, whereas bad arguments above raise built-in
        // exception types.
        auto engine = Engine::create(std::move(config));
        if (!engine) return raise(state, engine.error());

        // The allocator is fetched through PyType_GetSlot, which also works where the fields of
        // PyTypeObject are not accessible. For a heap type such as this one, the standard
        // allocator also takes a reference to the type, which engine_dealloc gives back.
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (self == nullptr) return nullptr;
        // Ownership passes to the Python object only now. Had the allocation failed, the local
        // result would still own the engine and destroy it on return; releasing it earlier would
        // leak it on that path.
        reinterpret_cast<PyEngineObject*>(self)->engine = engine->release();
        return self;
    });
}

// The type is read first because `self` is gone after free_slot. An instance of a heap type holds
// a reference to its type, dropped last, since the type must stay alive until its free function
// has been fetched and run. Without that decrement each engine would leave one reference to the
// class behind.
void engine_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<PyEngineObject*>(self)->engine;
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

// Shows the device the engine reports as effective, which need not be the text passed in. The
// session count appears only when it is not 1: one session gives PyEngine(device='...',
// model_dir='...'), and three add ", sessions=3" before the closing bracket.
PyObject* engine_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        // The directory goes through text_lossy and is formatted with %U as a str object, so a
        // path that is not valid UTF-8 can still be shown.
        Ref dir = Ref::steal(text_lossy(engine.model_dir().string()));
        if (!dir) return nullptr;
        std::string device = display(engine.effective_device());
        const unsigned sessions = engine.config().sessions;
        if (sessions != 1)
            return PyUnicode_FromFormat("PyEngine(device='%s', model_dir='%U', sessions=%u)", device.c_str(), dir.get(),
                                        sessions);
        return PyUnicode_FromFormat("PyEngine(device='%s', model_dir='%U')", device.c_str(), dir.get());
    });
}

// Reads the engine's configuration rather than the constructor argument, so an engine made with
// intra_op_threads=None reports a number, not None.
PyObject* engine_intra_op_threads(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(reinterpret_cast<PyEngineObject*>(self)->engine->config().intra_op_threads);
}

PyObject* engine_precision(PyObject* self, void*) {
    return PyUnicode_FromString(display(reinterpret_cast<PyEngineObject*>(self)->engine->config().precision));
}

PyObject* engine_sessions(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(reinterpret_cast<PyEngineObject*>(self)->engine->config().sessions);
}

// The nullptr after each getter is the missing setter: these attributes are read-only, and
// assigning to one raises AttributeError. The all-null entry ends the table.
PyGetSetDef engine_getset[] = {
    {"precision", engine_precision, nullptr,
     "The arithmetic models run in: 'f32', or 'bf16' (device 'openvino' on hardware with native bf16).", nullptr},
    {"intra_op_threads", engine_intra_op_threads, nullptr,
     "Threads ONNX Runtime uses inside one model run (the intra_op_threads setting or its default).", nullptr},
    {"sessions", engine_sessions, nullptr,
     "Sessions of each loaded model: how many runs of one model go at a time (the sessions setting).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Takes no arguments, so bind_arguments gets a count of 0 and null `names` and `values`. It
// touches neither: a positional argument exceeds the count and a keyword matches no name, and both
// raise TypeError before any use of the arrays.
PyObject* engine_active_device(PyObject* self, PyTypeObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        if (!bind_arguments("active_device", nullptr, 0, 0, args, nargs, kwnames, nullptr)) return nullptr;
        std::string device = display(reinterpret_cast<PyEngineObject*>(self)->engine->effective_device());
        return PyUnicode_FromString(device.c_str());
    });
}

// Scans the model directory again on each call and keeps no list of its own. An empty scan gives
// an empty list. If wrapping one entry fails, the Ref drops the partly filled list and the
// exception goes to the caller.
PyObject* engine_list_models(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        if (!bind_arguments("list_models", nullptr, 0, 0, args, nargs, kwnames, nullptr)) return nullptr;
        ModuleState* state = state_of_type(defining_class);
        std::vector<CatalogEntry> entries = scan_catalog(reinterpret_cast<PyEngineObject*>(self)->engine->model_dir());
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const CatalogEntry& entry : entries) {
            Ref info = Ref::steal(wrap(state, entry.info));
            // PyList_Append takes its own reference, so `info` still releases the one that wrap
            // returned.
            if (!info || PyList_Append(list.get(), info.get()) < 0) return nullptr;
        }
        return list.release();
    });
}

// Looks the model up in the directory by its ID without asking the engine to load it. An unknown
// ID raises VelmoraEngineError, not KeyError.
PyObject* engine_model_info(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"model_id"};
        PyObject* values[1];
        if (!bind_arguments("model_info", names, 1, 1, args, nargs, kwnames, values)) return nullptr;
        std::string model_id;
        if (!to_utf8(values[0], "model_id", model_id)) return nullptr;
        ModuleState* state = state_of_type(defining_class);
        auto entry = find_model(reinterpret_cast<PyEngineObject*>(self)->engine->model_dir(), model_id);
        if (!entry) {
            // %U needs a str object, which the to_utf8 call above has already established for
            // values[0].
            PyErr_Format(state->error_type, "Model not found: %U", values[0]);
            return nullptr;
        }
        return wrap(state, entry->info);
    });
}

// Works in three stages: arguments are copied into C++ values with the GIL held, the model is
// fetched and its counters read with the GIL released, and the Python list is built once the GIL
// is back.
PyObject* engine_session_use(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"model"};
        PyObject* values[1];
        if (!bind_arguments("_session_use", names, 1, 1, args, nargs, kwnames, values)) return nullptr;
        std::string model_id;
        if (!to_utf8(values[0], "model", model_id)) return nullptr;
        Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        // Declared outside the released block so that the result outlives it, and optional so that
        // it can be filled inside.
        std::optional<Result<ModelHandle>> model;
        std::vector<SessionUse> use;
        {
            // get_model may have to load the model, and other Python threads can run meanwhile.
            // Only C++ values may be used in this block; `model_id` is a copy for that reason.
            GilRelease released;
            model.emplace(engine.get_model(model_id));
            if (model->has_value()) use = session_use(**model);
        }
        // Raised only after the block has ended, because building the exception needs the GIL.
        if (!model->has_value()) return raise(state_of_type(defining_class), model->error());
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const SessionUse& session : use) {
            // "K" and "I" read an unsigned long long and an unsigned int from the variable
            // arguments, so the casts must match the format exactly.
            Ref item = Ref::steal(Py_BuildValue("(KI)", static_cast<unsigned long long>(session.runs),
                                                static_cast<unsigned>(session.most_at_once)));
            if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
        }
        return list.release();
    });
}

// METH_METHOD passes the defining class to each function, which is how it reaches the module state
// without a global. The docstring text before "--" is the signature that Python's inspect module
// shows, so it must be kept in step with the names each function binds. batch_tasks is static and
// can be called on the class without an engine.
PyMethodDef engine_methods[] = {
    {"detect", as_py_function(engine_detect), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "detect($self, paths, model, threshold=None, max_detections=None, progress_callback=None)\n--\n\n"
     "Run object detection on a list of image paths.\n\nModels are auto-loaded on first use."},
    {"classify", as_py_function(engine_classify), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "classify($self, paths, model, top_k=None, progress_callback=None)\n--\n\n"
     "Run image classification on a list of image paths."},
    {"detect_audio", as_py_function(engine_detect_audio), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "detect_audio($self, paths, model, threshold=None, stride_s=None, segment_duration_s=None, "
     "progress_callback=None)\n--\n\n"
     "Run audio detection on a list of WAV file paths.\n\n"
     "stride_s and segment_duration_s are run-time overrides of the manifest defaults. The stride is always "
     "under the engine's control; the segment duration is honoured by mel-spectrogram models with a dynamic "
     "time axis and silently ignored by raw-audio classifiers, whose fixed input size is set by the model's "
     "architecture."},
    {"pipeline", as_py_function(engine_pipeline), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "pipeline($self, paths, detector, classifier, threshold=None, top_k=None, progress_callback=None)\n--\n\n"
     "Run ad-hoc detect+classify pipeline on a list of image paths."},
    {"process_frames", as_py_function(engine_process_frames), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "process_frames($self, task, frames, model, classifier=None, threshold=None, top_k=None, max_detections=None, "
     "classify_only=None, classify_except=None, classification_threshold=None)\n--\n\n"
     "Run 'detect', 'classify' or 'pipeline' on frames in memory, with the GIL released; one result a frame.\n\n"
     "A frame is a C-contiguous height x width x 3 uint8 array (RGB) or a tuple (buffer, width, height[, stride])\n"
     "of RGB rows; each goes through a picture file's preprocessing. The first frame that fails raises\n"
     "VelmoraEngineError naming it."},
    {"batch_tasks", engine_batch_tasks, METH_NOARGS | METH_STATIC,
     "batch_tasks()\n--\n\nThe batch tasks an engine runs, in order: the names _process_file takes."},
    {"_process_file", as_py_function(engine_process_file), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "_process_file($self, task, path, model, classifier=None, threshold=None, top_k=None)\n--\n\n"
     "Process one file ('detect', 'classify', 'pipeline' or 'audio') and return its result, or raise\n"
     "VelmoraEngineError with that file's reason. The model is loaded on first use. exif_orientation='apply'\n"
     "analyses a picture as its EXIF Orientation displays it (default 'ignore': as stored, as the batch calls)."},
    {"_process_files", as_py_function(engine_process_files), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "_process_files($self, task, paths, model, classifier=None, threshold=None, top_k=None, capture_times=False, "
     "encode=None, results=True)\n"
     "--\n\n"
     "Process many files with the GIL released throughout; one (result, capture time, failure, retry) tuple\n"
     "a file, in order. Raises only for models that cannot serve the task. With encode=(format, precision,\n"
     "class_threshold) each tuple also has the result's record in that document format and the categories it\n"
     "uses (text, labels), and results=False leaves the result objects out. exif_orientation as _process_file."},
    {"_model_input", as_py_function(engine_model_input), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "_model_input($self, model, path, exif_orientation=None)\n--\n\n"
     "The input tensor a detect() or classify() run of the model feeds its network for the picture file:\n"
     "(float32 values in native byte order as bytes, shape). The model is loaded on first use; sound models\n"
     "and tiled detectors are refused."},
    {"hash_file", as_py_function(engine_hash_file), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "hash_file($self, path)\n--\n\nSHA-256 of a file as 64 lower-case hex digits."},
    {"day_night", as_py_function(engine_day_night), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "day_night($self, path)\n--\n\nClassify a picture as taken by day or at night from its mean luminance."},
    {"verify_model", as_py_function(engine_verify_model), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "verify_model($self, model_id)\n--\n\nCheck a model's ONNX file against the size and SHA-256 of its manifest."},
    {"list_models", as_py_function(engine_list_models), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "list_models($self)\n--\n\nList all available models in the model directory."},
    {"model_info", as_py_function(engine_model_info), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "model_info($self, model_id)\n--\n\nGet info for a specific model by ID."},
    {"active_device", as_py_function(engine_active_device), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "active_device($self)\n--\n\nReturn the active compute device as a string."},
    {"_session_use", as_py_function(engine_session_use), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "_session_use($self, model)\n--\n\n"
     "How the model's sessions have been used, loading it on first use: one (runs, most runs at once) pair\n"
     "a session, in order."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_init: engine_new does all the work, so calling __init__ again on an instance
// cannot replace its engine.
PyType_Slot engine_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("PyEngine(device, model_dir, *, intra_op_threads=None, precision=None, sessions=1)\n--\n\n"
                       "ORT inference engine. Thread-safe \xE2\x80\x94 GIL released during inference.")},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
    {Py_tp_methods, engine_methods},
    {Py_tp_getset, engine_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass PyEngine, which engine_new relies on to
// find the module state. The immutable flag stops attributes of the class from being replaced at
// run time.
PyType_Spec engine_spec = {
    .name = "velmora_engine._velmora_engine_core.PyEngine",
    .basicsize = sizeof(PyEngineObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = engine_slots,
};

}  // namespace

// Creating the type from the module is what ties the two together, so that state_of_type can find
// the state. The state keeps the reference returned here, and PyModule_AddObjectRef takes another
// for the module, so a failure there needs no cleanup: module_clear drops the one in the state.
int add_engine_type(PyObject* module, ModuleState* state) {
    state->engine_type = PyType_FromModuleAndSpec(module, &engine_spec, nullptr);
    if (state->engine_type == nullptr) return -1;
    return PyModule_AddObjectRef(module, "PyEngine", state->engine_type);
}

}  // namespace velmora::py
