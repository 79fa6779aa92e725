// The result tools for Python: hash_file, day_night, verify_model, summarize, visualize and
// export_results as module functions, and the first three as PyEngine methods.
#include "tool_functions.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "module_state.hpp"
#include "py_engine.hpp"
#include "py_support.hpp"
#include "result_types.hpp"
#include "velmora/audio_layers.hpp"
#include "velmora/capture.hpp"
#include "velmora/day_night.hpp"
#include "velmora/engine.hpp"
#include "velmora/export.hpp"
#include "velmora/file_io.hpp"
#include "velmora/integrity.hpp"
#include "velmora/log.hpp"
#include "velmora/render.hpp"
#include "velmora/summary.hpp"

namespace velmora::py {
namespace {

// Passed as the target of the warnings logged here, so that messages from the Python binding can
// be told from others.
constexpr const char* kPythonTarget = "velmora_engine::python";
// 1 shifted left by 30 is 1,073,741,824 bytes, or 1 GiB. day_night_of hands it to the reader as
// the limit, because it loads the whole file into memory.
constexpr std::uint64_t kMaxDayNightFileBytes = 1ull << 30;

// Takes over the reference to `value` whether or not the insertion works, so a call that creates
// an object can be written directly as the argument. Null means that this creation failed, and its
// exception is passed on. The returned dict is borrowed and serves only as a success flag.
PyObject* set_item(PyObject* dict, const char* key, PyObject* value) {
    if (value == nullptr) return nullptr;
    const int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc < 0 ? nullptr : dict;
}

// ---- the work shared by the module functions and the engine methods ----

PyObject* hash_file_of(ModuleState* state, PyObject* path_object) {
    std::string path;
    if (!to_fs_path(path_object, "path", path)) return nullptr;
    Result<std::string> digest = hash_file(path);
    // The core's errors travel as Result values and become Python exceptions only here, with the
    // interpreter lock held.
    if (!digest) return raise(state, digest.error());
    return PyUnicode_FromStringAndSize(digest->data(), static_cast<Py_ssize_t>(digest->size()));
}

PyObject* day_night_of(ModuleState* state, PyObject* path_object) {
    std::string path;
    if (!to_fs_path(path_object, "path", path)) return nullptr;
    auto read = file_io::read_bytes(path, kMaxDayNightFileBytes);
    if (!read) {
        // The path is put in front of the reader's message so that the exception names the file.
        // Errors of the classification below are raised as the core gives them.
        return raise_message(state, "failed to read '" + path + "': " + read.error().message());
    }
    Result<DayNight> result = classify_day_night(read->data(), read->size());
    if (!result) return raise(state, result.error());
    Ref dict = Ref::steal(PyDict_New());
    // The || chain stops at the first failure, so no further Python object is created while an
    // exception is pending.
    if (!dict || !set_item(dict.get(), "classification", PyUnicode_FromString(result->is_night ? "night" : "day")) ||
        !set_item(dict.get(), "mean_brightness", PyFloat_FromDouble(result->mean_brightness)))
        return nullptr;
    return dict.release();
}

PyObject* capture_metadata_of(ModuleState* state, PyObject* path_object) {
    std::string path;
    if (!to_fs_path(path_object, "path", path)) return nullptr;
    // Declared outside the block and filled inside it: the work runs without the interpreter lock,
    // yet its outcome outlives the block and is looked at with the lock held.
    std::optional<Result<CaptureMetadata>> read;
    {
        // No Python object may be touched in this scope. The path was copied into a C++ string
        // beforehand, so the call needs nothing from the interpreter.
        GilRelease released;
        read.emplace(read_capture_metadata(path));
    }
    if (!*read) return raise(state, read->error());
    const CaptureMetadata& meta = **read;
    // Returns a new reference in both cases, None included, because set_item releases one. The
    // orientation below uses Py_NewRef for the same reason.
    auto text_or_none = [](const std::optional<std::string>& value) -> PyObject* {
        if (value) return PyUnicode_FromStringAndSize(value->data(), static_cast<Py_ssize_t>(value->size()));
        Py_RETURN_NONE;
    };
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "datetime", text_or_none(meta.datetime)) ||
        !set_item(dict.get(), "make", text_or_none(meta.make)) ||
        !set_item(dict.get(), "model", text_or_none(meta.model)) ||
        !set_item(dict.get(), "orientation",
                  meta.orientation ? PyLong_FromLong(*meta.orientation) : Py_NewRef(Py_None)))
        return nullptr;
    return dict.release();
}

// Serves both entry points: the module function passes the caller's directory, the engine method
// the directory of its engine.
PyObject* verify_model_of(ModuleState* state, const std::filesystem::path& model_dir, PyObject* id_object) {
    std::string model_id;
    if (!to_utf8(id_object, "model_id", model_id)) return nullptr;
    Result<VerifyStatus> status = verify_model(model_dir, model_id);
    if (!status) return raise(state, status.error());
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // Indexed by the number of the enumerator, so the order must follow VerifyStatus::Kind, and a
    // new kind needs a name here.
    const char* names[] = {"ok", "no_checksum", "size_mismatch", "checksum_mismatch"};
    if (!set_item(dict.get(), "status", PyUnicode_FromString(names[static_cast<int>(status->kind)]))) return nullptr;
    // The dict carries details only for the two mismatch kinds. For "ok" and "no_checksum" it
    // holds nothing but "status", so a Python caller must look at the status before it reads the
    // other keys.
    if (status->kind == VerifyStatus::Kind::SizeMismatch &&
        (!set_item(dict.get(), "expected_size", PyLong_FromUnsignedLongLong(status->expected_size)) ||
         !set_item(dict.get(), "actual_size", PyLong_FromUnsignedLongLong(status->actual_size))))
        return nullptr;
    if (status->kind == VerifyStatus::Kind::ChecksumMismatch &&
        (!set_item(dict.get(), "expected_hash", text_lossy(status->expected_hash)) ||
         !set_item(dict.get(), "actual_hash", text_lossy(status->actual_hash))))
        return nullptr;
    return dict.release();
}

// ---- items: a sequence (not a str) of (str, result) pairs ----

struct Item {
    std::string path;       // file-system encoding
    PyObject* path_object;  // the str as the caller wrote it, borrowed from `items`
    PyObject* result;       // borrowed from `items`
};

// Copies the sequence into a tuple held by `keep`. The object pointers in `out` are borrowed
// through that tuple, so `keep` must live as long as the items are used. The copy also means that
// another thread changing the caller's list during a rendering cannot take a result away.
bool convert_items(PyObject* object, std::vector<Item>& out, Ref& keep) {
    // A str is a sequence too, so it is refused by name; otherwise a single path would be taken
    // apart into characters.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "argument 'items' must be a sequence of (path, result) tuples");
        return false;
    }
    keep = Ref::steal(PySequence_Tuple(object));
    if (!keep) return false;
    const Py_ssize_t count = PyTuple_Size(keep.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GetItem(keep.get(), i);
        // Each item must be a real tuple of two, so a two-element list is refused. The class of
        // the result is not checked here, because each tool accepts different ones. The index
        // counts from 0: a wrong second item is reported as item 1.
        if (!PyTuple_Check(item) || PyTuple_Size(item) != 2 || !PyUnicode_Check(PyTuple_GetItem(item, 0))) {
            PyErr_Format(PyExc_TypeError, "argument 'items': item %zd must be a (str, result) tuple", i);
            return false;
        }
        // PyTuple_GetItem gives borrowed references. They hold because the inner tuple cannot
        // change and is itself held by `keep`.
        Item converted{{}, PyTuple_GetItem(item, 0), PyTuple_GetItem(item, 1)};
        if (!to_fs_path(PyTuple_GetItem(item, 0), "items", converted.path)) return false;
        out.push_back(std::move(converted));
    }
    return true;
}

// An omitted argument and None both succeed and leave `out` untouched, so callers pass in an empty
// optional. `fs` chooses the conversion: file-system encoding for paths, UTF-8 for other text.
bool optional_text(PyObject* object, const char* name, std::optional<std::string>& out, bool fs) {
    if (object == nullptr || object == Py_None) return true;
    std::string text;
    if (!(fs ? to_fs_path(object, name, text) : to_utf8(object, name, text))) return false;
    out = std::move(text);
    return true;
}

// ---- visualize ----

// The longest leading run of components of `base` that every parent directory shares; nullopt
// when even the shortest base does not fit.
std::optional<std::filesystem::path> common_base(const std::vector<Item>& items) {
    if (items.empty()) return std::nullopt;
    // Compares whole components and not characters, so "/a/b" is not taken as the beginning of
    // "/a/bc". An empty base fits every path.
    auto begins_with = [](const std::filesystem::path& p, const std::filesystem::path& base) {
        auto a = p.begin(), b = base.begin();
        for (; b != base.end(); ++a, ++b)
            if (a == p.end() || *a != *b) return false;
        return true;
    };
    // Starts from the first item's folder and shortens it as needed. For /d/x/1.jpg and /d/y/2.jpg
    // the base begins as /d/x, does not fit /d/y, and becomes /d.
    std::filesystem::path base = std::filesystem::path(items.front().path).parent_path();
    for (std::size_t i = 1; i < items.size(); ++i) {
        const std::filesystem::path parent = std::filesystem::path(items[i].path).parent_path();
        while (!begins_with(parent, base)) {
            const std::filesystem::path shorter = base.parent_path();
            // The parent of a root is the root itself, so an unchanged path means that nothing
            // shorter is left. Relative paths that share nothing do not end here: their base
            // shrinks to the empty path, which fits everything.
            if (shorter == base) return std::nullopt;
            base = shorter;
        }
    }
    return base;
}

// Gives the place of an item below the output directory: /d/x/1.jpg with the base /d becomes
// x/1.jpg. Without a base, or with an empty one, the path is taken whole and only the last check
// can shorten it.
std::filesystem::path relative_output(const std::filesystem::path& path,
                                      const std::optional<std::filesystem::path>& base) {
    std::filesystem::path relative = path;
    if (base && !base->empty()) {
        std::filesystem::path rest;
        auto a = path.begin();
        bool fits = true;
        for (auto b = base->begin(); b != base->end(); ++b, ++a)
            if (a == path.end() || *a != *b) fits = false;
        if (fits)
            for (; a != path.end(); ++a) rest /= *a;
        // A path that does not begin with the base has no meaningful folder below it, so only its
        // file name is used.
        relative = fits ? rest : path.filename();
    }
    // Files stay inside output_dir: a rooted path, or one that climbs with "..", keeps only its name.
    bool climbs = false;
    for (const auto& part : relative)
        if (part == "..") climbs = true;
    // Both ../x/1.jpg and, without a base, /x/1.jpg become 1.jpg here. Dropping the folders can
    // give two items the same name, which is why the callers pass the result through DrawingNames
    // before they write.
    if (relative.has_root_directory() || relative.has_root_name() || climbs) relative = path.filename();
    return relative;
}

// Creates the output directory with its parents; false with VelmoraEngineError set.
bool create_output_dir(ModuleState* state, const std::string& output_dir) {
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (!ec && std::filesystem::is_directory(output_dir)) return true;
    // When the creation reports no error and the path still is no directory, `ec` has no code to
    // explain it, so ENOTDIR supplies the text.
    const std::string why = file_io::os_error_text(ec ? ec.value() : ENOTDIR);
    raise_message(state, "cannot create output directory '" + output_dir + "': " + why);
    return false;
}

// An unsuitable result is reported through `refusal` and not by the returned list, since an empty
// list is also what a picture without detections can give. The text is a string constant, so
// nobody has to free it, and no Python exception is set here.
std::vector<VizMark> marks_of(ModuleState* state, PyObject* result, VizStyle& style, const char*& refusal) {
    if (auto* d = static_cast<const DetectResult*>(unwrap(state, kDetectResult, result))) {
        // The drawing style follows the type of the model that made the result; a classification
        // further down is given boxes regardless of its model.
        style = viz_style(d->model_type);
        return viz_marks(*d);
    }
    if (auto* p = static_cast<const PipelineResult*>(unwrap(state, kPipelineResult, result))) {
        style = viz_style(p->model_type);
        return viz_marks(*p);
    }
    if (auto* c = static_cast<const ClassifyResult*>(unwrap(state, kClassifyResult, result))) {
        style = VizStyle::Boxes;
        return viz_marks(*c);
    }
    // An audio result gets a message of its own that names the right function; everything else
    // gets the list of accepted classes.
    refusal = unwrap(state, kAudioResult, result) != nullptr
                  ? "visualize() does not support AudioResult — use visualize_audio() for audio"
                  : "visualize() expects DetectResult, ClassifyResult, or PipelineResult";
    return {};
}

// The arguments are converted and the output directory is created before the first picture is
// drawn. After that, a result of the wrong class ends the batch at once, while a picture that
// cannot be drawn or written is logged and counted, and the loop goes on.
PyObject* visualize(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"items", "output_dir", "show_labels"};
        PyObject* values[3];
        if (!bind_arguments("visualize", names, 3, 1, args, nargs, kwnames, values)) return nullptr;
        ModuleState* state = state_of_module(module);
        std::vector<Item> items;
        Ref keep;
        std::optional<std::string> output_dir;
        if (!convert_items(values[0], items, keep) || !optional_text(values[1], "output_dir", output_dir, true))
            return nullptr;
        const bool show_labels = values[2] != nullptr && values[2] == Py_True;
        // Only a real bool is accepted, so 1 and None raise. An omitted argument is null, passes
        // this check and means no labels.
        if (values[2] != nullptr && !PyBool_Check(values[2])) {
            PyErr_SetString(PyExc_TypeError, "argument 'show_labels' must be bool");
            return nullptr;
        }
        std::optional<std::filesystem::path> base;
        if (output_dir) {
            if (!create_output_dir(state, *output_dir)) return nullptr;
            // Needed only for the layout of the files, so it is not worked out when the pictures
            // are just returned.
            base = common_base(items);
        }
        Ref out = Ref::steal(PyList_New(0));
        if (!out) return nullptr;
        std::size_t failed = 0;
        // Lives for the whole batch, because a name can only be recognised as taken if the claims
        // of the earlier items are remembered.
        DrawingNames drawing_names;
        for (const Item& item : items) {
            VizStyle style = VizStyle::Boxes;
            const char* refusal = nullptr;
            // Collected while the lock is held, since it looks into Python objects. The marks are
            // C++ values, so the rendering below needs none of those objects.
            const std::vector<VizMark> marks = marks_of(state, item.result, style, refusal);
            if (refusal != nullptr) {
                // Raised at once and not counted. Pictures of earlier items may already have been
                // written at this point, and they stay on disk.
                PyErr_SetString(state->error_type, refusal);
                return nullptr;
            }
            std::optional<Result<RenderedPicture>> rendered;
            {
                GilRelease released;  // only the rendering runs without the interpreter lock
                rendered.emplace(render_item(item.path, marks, show_labels, style, LabelStyle::Plain));
            }
            // A failed item adds nothing to `out`, so the list would no longer line up with the
            // items. Callers never see such a list, because any failure makes the function raise
            // at the end.
            if (!*rendered) {
                log::warn(kPythonTarget,
                          "visualization failed for " + item.path + ": " + (*rendered).error().message());
                ++failed;
                continue;
            }
            const RenderedPicture& picture = **rendered;
            if (output_dir) {
                // With the output directory "out" and the relative path x/1.jpg, the folder is
                // out/x and a JPEG picture is written as 1_viz.jpg. The extension follows the
                // encoding that the renderer reports.
                const std::filesystem::path relative = relative_output(item.path, base);
                const std::filesystem::path folder = std::filesystem::path(*output_dir) / relative.parent_path();
                const std::string suffix = std::string("_viz.") + (picture.jpeg ? "jpg" : "png");
                const std::filesystem::path target = drawing_names.claim(folder, relative.stem().string(), suffix);
                // A target that differs from the plain name means that an earlier item had already
                // claimed it: x.jpg and x.jpeg in one folder both ask for x_viz.jpg. The new name
                // is logged so that the user can find the file.
                if (target.filename().string() != relative.stem().string() + suffix)
                    log::warn(kPythonTarget, "the visualization of " + item.path +
                                                 " would overwrite an earlier item's; written as " + target.string());
                std::error_code ec;
                std::filesystem::create_directories(folder, ec);
                // Only logged here. The write that follows is still tried, and the item is counted
                // there if it fails, so one item adds at most one failure.
                if (ec)
                    log::warn(kPythonTarget,
                              "failed to create dir " + folder.string() + ": " + file_io::os_error_text(ec.value()));
                auto written = file_io::write_atomically(target, picture.bytes.data(), picture.bytes.size());
                if (!written) {
                    log::warn(kPythonTarget,
                              "failed to save visualization for " + item.path + ": " + written.error().message());
                    // No `continue` follows: the picture was drawn, so its bytes are still
                    // appended, although the count makes the function raise in the end.
                    ++failed;
                }
            }
            Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(picture.bytes.data()),
                                                             static_cast<Py_ssize_t>(picture.bytes.size())));
            if (!bytes || PyList_Append(out.get(), bytes.get()) < 0) return nullptr;
        }
        // Raised after every item has been tried, with the count of failures: two failures among
        // five items give "2 of 5 visualization(s) failed". The reasons are in the log only.
        if (failed > 0) {
            PyErr_Format(state->error_type, "%zu of %zu visualization(s) failed", failed, items.size());
            return nullptr;
        }
        return out.release();
    });
}

// ---- visualize_audio ----

PyObject* visualize_audio(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"engine",       "items",       "output_dir", "smooth",
                                            "show_windows", "show_ranges", "named"};
        PyObject* values[7];
        if (!bind_arguments("visualize_audio", names, 7, 2, args, nargs, kwnames, values)) return nullptr;
        ModuleState* state = state_of_module(module);
        // Must come before the cast to PyEngineObject further down, which would read foreign
        // memory if the object were something else.
        if (!PyObject_TypeCheck(values[0], reinterpret_cast<PyTypeObject*>(state->engine_type))) {
            PyErr_SetString(PyExc_TypeError, "argument 'engine' must be PyEngine");
            return nullptr;
        }
        std::vector<Item> items;
        Ref keep;
        std::optional<std::string> output_dir;
        if (!convert_items(values[1], items, keep) || !optional_text(values[2], "output_dir", output_dir, true))
            return nullptr;
        // The flags start with the defaults of AudioLayerFlags, and an omitted argument leaves
        // them alone. The docstring repeats those defaults as text, so a change there has to be
        // made in both places.
        AudioLayerFlags flags;
        bool named = false;
        // The two arrays run in step with values[3] to values[6]: for i = 2 the argument is
        // values[5], its name is show_ranges and its target is flags.show_ranges. A new flag has
        // to be added at the same place in each.
        const char* flag_names[] = {"smooth", "show_windows", "show_ranges", "named"};
        bool* flag_values[] = {&flags.smooth, &flags.show_windows, &flags.show_ranges, &named};
        for (int i = 0; i < 4; ++i) {
            PyObject* given = values[3 + i];
            if (given == nullptr) continue;
            // Strict as in visualize(): a truthy value such as 1 is refused instead of being
            // converted.
            if (!PyBool_Check(given)) {
                PyErr_Format(PyExc_TypeError, "argument '%s' must be bool", flag_names[i]);
                return nullptr;
            }
            *flag_values[i] = given == Py_True;
        }
        std::optional<std::filesystem::path> base;
        if (output_dir) {
            if (!create_output_dir(state, *output_dir)) return nullptr;
            base = common_base(items);
        }
        // A reference into the Python engine object. The caller's arguments hold that object for
        // the length of the call, so the engine stays alive while the lock is released below.
        Engine& engine = *reinterpret_cast<PyEngineObject*>(values[0])->engine;
        Ref out = Ref::steal(PyList_New(0));
        if (!out) return nullptr;
        std::size_t failed = 0;
        DrawingNames drawing_names;
        for (const Item& item : items) {
            // Unlike in visualize(), a result of the wrong class is counted as one failed item and
            // the batch goes on.
            const auto* result = static_cast<const AudioResult*>(unwrap(state, kAudioResult, item.result));
            if (result == nullptr) {
                log::warn(kPythonTarget, "audio visualization failed for " + item.path + ": expected AudioResult");
                ++failed;
                continue;
            }
            std::optional<Result<AudioLayers>> rendered;
            {
                // `result` points into a Python object that is read here without the lock. That
                // works because `keep` holds the object and its record never changes after
                // creation.
                GilRelease released;
                rendered.emplace(render_audio_layers(engine, item.path, *result, flags));
            }
            if (!*rendered) {
                log::warn(kPythonTarget,
                          "audio visualization failed for " + item.path + ": " + rendered->error().message());
                ++failed;
                continue;
            }
            // Collects the failures of all layers, so an item counts once even if several of its
            // files cannot be written.
            bool item_failed = false;
            Ref layers = Ref::steal(PyList_New(0));
            if (!layers) return nullptr;
            const std::filesystem::path relative = relative_output(item.path, base);
            const std::filesystem::path folder =
                output_dir ? std::filesystem::path(*output_dir) / relative.parent_path() : std::filesystem::path();
            // The stem is only used in file names; without an output directory no file is written
            // and the prefix has no effect.
            std::string prefix = relative.stem().string();
            if (output_dir) {
                // One claim covers all layers of the item, as they share the prefix. An x.wav and
                // an x.mp3 in the same folder have the same stem; without the claim, both would
                // write their layers to the same files.
                prefix = drawing_names.claim(folder, relative.stem().string(), "").filename().string();
                if (prefix != relative.stem().string())
                    log::warn(kPythonTarget, "the audio visualization of " + item.path +
                                                 " would overwrite an earlier item's; its layers are written as " +
                                                 (folder / prefix).string() + "_*.png");
            }
            for (const auto& [name, png] : **rendered) {
                if (output_dir) {
                    std::error_code ec;
                    // Repeated for each layer, which does no harm: creating a directory that
                    // already exists is no error.
                    std::filesystem::create_directories(folder, ec);
                    if (ec) {
                        log::warn(kPythonTarget, "failed to create dir " + folder.string() + ": " +
                                                     file_io::os_error_text(ec.value()));
                        item_failed = true;
                    } else {
                        // The prefix "owl" and the layer "01_spec" give owl_01_spec.png.
                        const std::string file = prefix + "_" + name + ".png";
                        auto written = file_io::write_atomically(folder / file, png.data(), png.size());
                        if (!written) {
                            log::warn(kPythonTarget, "failed to save audio visualization layer for " + item.path +
                                                         ": " + written.error().message());
                            item_failed = true;
                        }
                    }
                }
                // Made even if the file could not be written, because writing and returning are
                // separate; the failure is noted in item_failed.
                Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(png.data()),
                                                                 static_cast<Py_ssize_t>(png.size())));
                if (!bytes) return nullptr;
                if (named) {
                    // The layer's name as the core gives it: which layers there are depends on the flags.
                    Ref layer_name =
                        Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
                    if (!layer_name) return nullptr;
                    // The tuple takes its own reference to the bytes before the assignment drops
                    // the old one, so the bytes stay alive inside the tuple.
                    bytes = Ref::steal(PyTuple_Pack(2, layer_name.get(), bytes.get()));
                    if (!bytes) return nullptr;
                }
                if (PyList_Append(layers.get(), bytes.get()) < 0) return nullptr;
            }
            // Counted after the layers are done. The item's list is still appended, and the whole
            // result is dropped when the count is not zero.
            if (item_failed) ++failed;
            if (PyList_Append(out.get(), layers.get()) < 0) return nullptr;
        }
        if (failed > 0) {
            PyErr_Format(state->error_type, "%zu of %zu audio visualization(s) failed", failed, items.size());
            return nullptr;
        }
        return out.release();
    });
}

// ---- export_results ----

PyObject* export_results(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"items", "format", "output", "model_id"};
        PyObject* values[4];
        if (!bind_arguments("export_results", names, 4, 2, args, nargs, kwnames, values)) return nullptr;
        ModuleState* state = state_of_module(module);
        std::vector<Item> items;
        Ref keep;
        std::string format;
        std::optional<std::string> output, model_id;
        if (!convert_items(values[0], items, keep) || !to_utf8(values[1], "format", format) ||
            !optional_text(values[2], "output", output, true) || !optional_text(values[3], "model_id", model_id, false))
            return nullptr;
        // Checked before any record is built, so a wrong format is reported first, even if the
        // results are of the wrong class too. The last branch below relies on this check.
        if (format != "megadet" && format != "coco" && format != "csv") {
            return raise_message(state,
                                 "unsupported export format '" + format + "' — expected 'megadet', 'coco', or 'csv'");
        }
        std::vector<ExportRecord> records;
        for (const Item& item : items) {
            // The path as the caller wrote it, for the documents (UTF-8).
            Ref text = Ref::steal(PyUnicode_AsEncodedString(item.path_object, "utf-8", "surrogateescape"));
            // surrogateescape turns the code points U+DC80 to U+DCFF back into single bytes. A str
            // with any other lone surrogate cannot be encoded and raises here.
            if (!text) return nullptr;
            // Built with an explicit length, so that a NUL inside the text does not cut it short.
            const std::string file(PyBytes_AsString(text.get()), static_cast<std::size_t>(PyBytes_Size(text.get())));
            if (auto* d = static_cast<const DetectResult*>(unwrap(state, kDetectResult, item.result))) {
                records.push_back(export_record(file, *d));
            } else if (auto* p = static_cast<const PipelineResult*>(unwrap(state, kPipelineResult, item.result))) {
                records.push_back(export_record(file, *p));
            } else {
                // Ends the whole export at the first unsuitable item. No file has been touched
                // yet, because the output is written after all records have been collected.
                PyErr_SetString(state->error_type,
                                "export() supports DetectResult and PipelineResult only — AudioResult and "
                                "ClassifyResult are not exportable");
                return nullptr;
            }
        }
        std::string document;
        if (format == "megadet") {
            // Only the megadet document takes a model id. For the other two formats a given
            // model_id is accepted and not used.
            if (!model_id) {
                PyErr_SetString(state->error_type, "model_id is required for megadet format");
                return nullptr;
            }
            document = to_megadet(records, *model_id);
        } else {
            // Only "coco" and "csv" are left at this point, so the second choice needs no test of
            // its own.
            document = format == "coco" ? to_coco(records) : to_csv(records);
        }
        if (output) {
            // Written before the return, so a failed write raises and the caller does not get the
            // document either.
            auto written = file_io::write_atomically(*output, document.data(), document.size());
            if (!written) {
                return raise_message(state,
                                     "failed to write export to '" + *output + "': " + written.error().message());
            }
        }
        // The counterpart of the encoding above: bytes that are not valid UTF-8 come back as
        // escape code points instead of raising.
        return PyUnicode_DecodeUTF8(document.data(), static_cast<Py_ssize_t>(document.size()), "surrogateescape");
    });
}

// ---- summarize ----

PyObject* summary_stats(std::uint64_t count, float mean, float min, float max, const char* mean_key) {
    // `mean` comes before `min` and `max` in the parameters, and all three are floats, so the
    // compiler would not notice a swapped call.
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "count", PyLong_FromUnsignedLongLong(count)) ||
        !set_item(dict.get(), mean_key, PyFloat_FromDouble(mean)) ||
        !set_item(dict.get(), "confidence_min", PyFloat_FromDouble(min)) ||
        !set_item(dict.get(), "confidence_max", PyFloat_FromDouble(max)))
        return nullptr;
    return dict.release();
}

// Accepts detection results only and sets a TypeError for any other item, with nothing computed.
// The record pointers collected here are handed to the core without copying the records.
PyObject* summarize(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"results"};
        PyObject* values[1];
        if (!bind_arguments("summarize", names, 1, 1, args, nargs, kwnames, values)) return nullptr;
        ModuleState* state = state_of_module(module);
        if (PyUnicode_Check(values[0]) || !PySequence_Check(values[0])) {
            PyErr_SetString(PyExc_TypeError, "argument 'results' must be a sequence of DetectResult");
            return nullptr;
        }
        // The tuple keeps every result alive while `records` holds plain pointers into them; it
        // must not be released before the summary is finished.
        Ref results = Ref::steal(PySequence_Tuple(values[0]));
        if (!results) return nullptr;
        std::vector<const DetectResult*> records;
        for (Py_ssize_t i = 0; i < PyTuple_Size(results.get()); ++i) {
            auto* d = static_cast<const DetectResult*>(unwrap(state, kDetectResult, PyTuple_GetItem(results.get(), i)));
            // unwrap sets no exception for a foreign class, so the error is raised here, with the
            // position of the item counted from 0.
            if (d == nullptr) {
                PyErr_Format(PyExc_TypeError, "argument 'results': item %zd must be DetectResult", i);
                return nullptr;
            }
            records.push_back(d);
        }
        const DetectionSummary s = summarize_detections(records);
        Ref dict = Ref::steal(PyDict_New());
        Ref categories = Ref::steal(PyDict_New());
        if (!dict || !categories) return nullptr;
        for (const auto& [label, stats] : s.per_category) {
            // summary_stats may return null. Ref::steal takes it as it is, and the check two
            // statements below handles the entry and the key together.
            Ref entry = Ref::steal(summary_stats(stats.count, stats.confidence_mean, stats.confidence_min,
                                                 stats.confidence_max, "confidence_mean"));
            Ref key = Ref::steal(text_lossy(label));
            if (!entry || !key || PyDict_SetItem(categories.get(), key.get(), entry.get()) < 0) return nullptr;
        }
        // set_item suits these values because each is created on the spot. The categories are
        // owned by a Ref, so they go in through PyDict_SetItemString, which takes its own
        // reference; set_item would release one that the Ref still counts on.
        if (!set_item(dict.get(), "total_images", PyLong_FromUnsignedLongLong(s.total_images)) ||
            !set_item(dict.get(), "images_with_detections", PyLong_FromUnsignedLongLong(s.images_with_detections)) ||
            !set_item(dict.get(), "empty_images", PyLong_FromUnsignedLongLong(s.empty_images)) ||
            !set_item(dict.get(), "total_detections", PyLong_FromUnsignedLongLong(s.total_detections)) ||
            !set_item(dict.get(), "confidence_min", PyFloat_FromDouble(s.confidence_min)) ||
            !set_item(dict.get(), "confidence_max", PyFloat_FromDouble(s.confidence_max)) ||
            !set_item(dict.get(), "confidence_mean", PyFloat_FromDouble(s.confidence_mean)) ||
            PyDict_SetItemString(dict.get(), "per_category", categories.get()) < 0)
            return nullptr;
        return dict.release();
    });
}

// ---- the one-argument tools, as module functions ----

template <PyObject* (*Work)(ModuleState*, PyObject*)>
PyObject* path_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const char* name) {
    // The tool is a template argument, so one body handles the binding for every tool that takes
    // just a path. `name` is the name handed to bind_arguments.
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"path"};
        PyObject* values[1];
        if (!bind_arguments(name, names, 1, 1, args, nargs, kwnames, values)) return nullptr;
        return Work(state_of_module(module), values[0]);
    });
}

// A method table entry can hold only a plain function with the fixed signature, so this wrapper
// supplies the tool and its name. The other wrappers around path_function do the same.
PyObject* module_hash_file(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return path_function<hash_file_of>(m, a, n, k, "hash_file");
}
PyObject* module_day_night(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return path_function<day_night_of>(m, a, n, k, "day_night");
}

// _keep_confident(result, threshold): the result with only its detections at or above threshold.
PyObject* module_keep_confident(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"result", "threshold"};
        PyObject* values[2];
        if (!bind_arguments("_keep_confident", names, 2, 2, args, nargs, kwnames, values)) return nullptr;
        ModuleState* state = state_of_module(module);
        // -1.0 is also a valid number, so only a pending exception marks a failed conversion. The
        // same test follows the other PyFloat_AsDouble calls here.
        const double threshold = PyFloat_AsDouble(values[1]);
        if (threshold == -1.0 && PyErr_Occurred()) return nullptr;
        // The result passed in stays as it is: the filtered record goes into a new object. The
        // threshold is narrowed to float first: 0.9 becomes about 0.89999998, so a confidence
        // stored as that float still reaches it, which it would not as a double.
        if (auto* d = static_cast<const DetectResult*>(unwrap(state, kDetectResult, values[0])))
            return wrap(state, keep_confident(*d, static_cast<float>(threshold)));
        if (auto* p = static_cast<const PipelineResult*>(unwrap(state, kPipelineResult, values[0])))
            return wrap(state, keep_confident(*p, static_cast<float>(threshold)));
        PyErr_SetString(PyExc_TypeError, "argument 'result' must be a DetectResult or PipelineResult");
        return nullptr;
    });
}

// An encoded picture as a Python bytes object.
PyObject* bytes_of(const std::vector<std::uint8_t>& bytes) {
    // Python copies the bytes, so the vector may be released right after the call.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

// _render_review(path, result, threshold, exif_orientation=None): the command-line tool's drawing
// of one result, as the encoded picture.
PyObject* module_render_review(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"path", "result", "threshold", "exif_orientation"};
        PyObject* values[4];
        if (!bind_arguments("_render_review", names, 4, 3, args, nargs, kwnames, values)) return nullptr;
        ModuleState* state = state_of_module(module);
        std::string path;
        ExifOrientation orientation = ExifOrientation::Ignore;
        if (!to_fs_path(values[0], "path", path) || !optional_orientation(values[3], "exif_orientation", orientation))
            return nullptr;
        const double threshold = PyFloat_AsDouble(values[2]);
        if (threshold == -1.0 && PyErr_Occurred()) return nullptr;
        // An object has exactly one of these classes, so at most one of the three pointers is set.
        // The choice in the rendering call depends on that.
        const auto* d = static_cast<const DetectResult*>(unwrap(state, kDetectResult, values[1]));
        const auto* p = static_cast<const PipelineResult*>(unwrap(state, kPipelineResult, values[1]));
        const auto* c = static_cast<const ClassifyResult*>(unwrap(state, kClassifyResult, values[1]));
        if (d == nullptr && p == nullptr && c == nullptr) {
            PyErr_SetString(PyExc_TypeError,
                            "argument 'result' must be a DetectResult, PipelineResult or ClassifyResult");
            return nullptr;
        }
        std::optional<Result<RenderedPicture>> rendered;
        {
            GilRelease released;  // `values` keeps the result alive, and results are immutable
            const float t = static_cast<float>(threshold);
            // A classification goes to an overload without a threshold. The threshold argument is
            // still required and converted in that case, so it must be a number.
            rendered.emplace(d   ? render_review(path, *d, t, orientation)
                             : p ? render_review(path, *p, t, orientation)
                                 : render_review(path, *c, orientation));
        }
        // A single picture has no batch to go on with, so the core's error is raised directly
        // instead of being logged and counted.
        if (!*rendered) return raise(state, rendered->error());
        return bytes_of((*rendered)->bytes);
    });
}

// Four or six numbers of a sequence item as floats; false with the Python error set.
bool floats_of(PyObject* item, Py_ssize_t from, Py_ssize_t count, float* out, const char* what) {
    // Reads `count` numbers beginning at position `from`, and `out` must have room for them. The
    // offset lets to_marks skip the label in front. Any sequence will do, so a crop may be a list
    // as well as a tuple.
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref value = Ref::steal(PySequence_GetItem(item, from + i));
        if (!value) return false;
        const double v = PyFloat_AsDouble(value.get());
        if (v == -1.0 && PyErr_Occurred()) {
            // Replaces the exception of the failed conversion with one that names the argument. An
            // error from fetching the item, such as a sequence that is too short, is passed on
            // unchanged.
            PyErr_Format(PyExc_TypeError, "%s must hold numbers", what);
            return false;
        }
        out[i] = static_cast<float>(v);
    }
    return true;
}

// (label, x_min, y_min, x_max, y_max, confidence) items, coordinates as fractions of the picture.
bool to_marks(PyObject* object, std::vector<VizMark>& out) {
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "argument 'marks' must be a sequence");
        return false;
    }
    // The sequence is not copied here, unlike in convert_items. That is enough because every mark
    // is turned into C++ values while the lock is held, and nothing borrowed is kept. A negative
    // size means that asking for the length raised.
    const Py_ssize_t n = PySequence_Size(object);
    if (n < 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(object, i));
        if (!item) return false;
        // The length is fixed at six, so the reads below need no further range check. A list is
        // refused even if it has six elements.
        if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 6) {
            PyErr_SetString(PyExc_TypeError,
                            "each mark must be a tuple (label, x_min, y_min, x_max, y_max, confidence)");
            return false;
        }
        VizMark mark;
        if (!to_utf8(PyTuple_GetItem(item.get(), 0), "a mark's label", mark.label)) return false;
        // Positions 1 to 5 of the tuple: ("fox", 0.1, 0.2, 0.5, 0.8, 0.9) gives the box 0.1, 0.2,
        // 0.5, 0.8 and the confidence 0.9.
        float numbers[5];
        if (!floats_of(item.get(), 1, 5, numbers, "a mark")) return false;
        mark.bbox = BBox{numbers[0], numbers[1], numbers[2], numbers[3]};
        mark.confidence = numbers[4];
        out.push_back(std::move(mark));
    }
    return true;
}

// _render_thumbnail(path, marks, max_side=320, crop=None, margin=0.1, show_labels=True, dots=False,
// exif_orientation=None): a small JPEG of the picture, or of one region of it, with the marks drawn.
PyObject* module_render_thumbnail(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"path",   "marks",       "max_side", "crop",
                                            "margin", "show_labels", "dots",     "exif_orientation"};
        PyObject* values[8];
        if (!bind_arguments("_render_thumbnail", names, 8, 2, args, nargs, kwnames, values)) return nullptr;
        ModuleState* state = state_of_module(module);
        std::string path;
        std::vector<VizMark> marks;
        // Omitted arguments leave the defaults of ThumbnailSpec in place. The values in the
        // docstring are only text, so the two have to be kept in step by hand.
        ThumbnailSpec spec;
        if (!to_fs_path(values[0], "path", path) || !to_marks(values[1], marks) ||
            (values[2] != nullptr && !to_u32(values[2], "max_side", spec.max_side)) ||
            !optional_orientation(values[7], "exif_orientation", spec.exif_orientation))
            return nullptr;
        if (values[3] != nullptr && values[3] != Py_None) {
            // Any sequence of four passes. A length that cannot be read comes back as -1 and leads
            // to the same TypeError.
            if (!PySequence_Check(values[3]) || PySequence_Size(values[3]) != 4) {
                PyErr_SetString(PyExc_TypeError, "argument 'crop' must be (x_min, y_min, x_max, y_max) or None");
                return nullptr;
            }
            float c[4];
            if (!floats_of(values[3], 0, 4, c, "argument 'crop'")) return nullptr;
            spec.crop = BBox{c[0], c[1], c[2], c[3]};
        }
        // Only an omitted margin keeps the default. None is not a number, so passing it raises,
        // whereas for the crop None means the whole picture.
        if (values[4] != nullptr) {
            const double margin = PyFloat_AsDouble(values[4]);
            if (margin == -1.0 && PyErr_Occurred()) return nullptr;
            spec.margin = static_cast<float>(margin);
        }
        // These two go by Python's truth value and are not limited to bool as in visualize(), so
        // dots=1 works. A negative answer means that the object's own test raised.
        for (int i : {5, 6}) {
            if (values[i] == nullptr) continue;
            const int truth = PyObject_IsTrue(values[i]);
            if (truth < 0) return nullptr;
            if (i == 5) spec.show_labels = truth != 0;
            if (i == 6) spec.style = truth != 0 ? VizStyle::Dots : VizStyle::Boxes;
        }
        std::optional<Result<RenderedPicture>> rendered;
        {
            // The path, the marks and the spec are all C++ values by now, so nothing here depends
            // on a Python object while other threads run.
            GilRelease released;
            rendered.emplace(render_thumbnail(path, marks, spec));
        }
        if (!*rendered) return raise(state, rendered->error());
        return bytes_of((*rendered)->bytes);
    });
}

// (start_s, end_s, confidence) items: stretches of a recording with a confidence.
bool to_audio_marks(PyObject* object, std::vector<AudioMark>& out) {
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "argument 'marks' must be a sequence");
        return false;
    }
    // Reads the sequence in place like to_marks: each item is held only for its own round, and its
    // numbers are copied out.
    const Py_ssize_t n = PySequence_Size(object);
    if (n < 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(object, i));
        if (!item) return false;
        if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 3) {
            PyErr_SetString(PyExc_TypeError, "each mark must be a tuple (start_s, end_s, confidence)");
            return false;
        }
        float numbers[3];
        if (!floats_of(item.get(), 0, 3, numbers, "a mark")) return false;
        // The three numbers go in by position as start, end and confidence, so the order of the
        // tuple must match the order of AudioMark's members.
        out.push_back(AudioMark{numbers[0], numbers[1], numbers[2]});
    }
    return true;
}

// _render_audio_thumbnail(engine, path, model_id, marks, start_s, end_s, width=320, height=128): a
// small JPEG of one stretch of a recording's spectrogram with the marks' confidence painted over it.
PyObject* module_render_audio_thumbnail(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"engine",  "path",  "model_id", "marks",
                                            "start_s", "end_s", "width",    "height"};
        PyObject* values[8];
        if (!bind_arguments("_render_audio_thumbnail", names, 8, 6, args, nargs, kwnames, values)) return nullptr;
        ModuleState* state = state_of_module(module);
        // As in visualize_audio, this check has to come before the engine pointer is read through
        // the cast.
        if (!PyObject_TypeCheck(values[0], reinterpret_cast<PyTypeObject*>(state->engine_type))) {
            PyErr_SetString(PyExc_TypeError, "argument 'engine' must be PyEngine");
            return nullptr;
        }
        std::string path, model_id;
        std::vector<AudioMark> marks;
        AudioThumbnailSpec spec;
        // Filled from values[4] and values[5], the start and the end in seconds, before both are
        // stored in the spec.
        float stretch[2];
        if (!to_fs_path(values[1], "path", path) || !to_utf8(values[2], "model_id", model_id) ||
            !to_audio_marks(values[3], marks))
            return nullptr;
        // No null check is needed, because the first six arguments are required. i - 4 maps the
        // two positions to 0 and 1.
        for (int i : {4, 5}) {
            const double v = PyFloat_AsDouble(values[i]);
            if (v == -1.0 && PyErr_Occurred()) return nullptr;
            stretch[i - 4] = static_cast<float>(v);
        }
        spec.start_s = stretch[0], spec.end_s = stretch[1];
        // Omitted sizes keep the defaults of AudioThumbnailSpec.
        if ((values[6] != nullptr && !to_u32(values[6], "width", spec.width)) ||
            (values[7] != nullptr && !to_u32(values[7], "height", spec.height)))
            return nullptr;
        Engine& engine = *reinterpret_cast<PyEngineObject*>(values[0])->engine;
        std::optional<Result<std::vector<std::uint8_t>>> rendered;
        {
            // Other Python threads can enter the same engine during this scope, so what is called
            // here has to cope with parallel use of one engine.
            GilRelease released;
            rendered.emplace(render_audio_thumbnail(engine, path, model_id, marks, spec));
        }
        if (!*rendered) return raise(state, rendered->error());
        return bytes_of(**rendered);
    });
}

PyObject* module_capture_metadata(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return path_function<capture_metadata_of>(m, a, n, k, "capture_metadata");
}

PyObject* module_verify_model(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"model_dir", "model_id"};
        PyObject* values[2];
        if (!bind_arguments("verify_model", names, 2, 2, args, nargs, kwnames, values)) return nullptr;
        std::string model_dir;
        if (!to_fs_path(values[0], "model_dir", model_dir)) return nullptr;
        // The directory string is converted to a path by the call. The model id is passed on as a
        // Python object, since verify_model_of converts it for both of its callers.
        return verify_model_of(state_of_module(module), model_dir, values[1]);
    });
}

}  // namespace

// ---- the engine's methods ----

PyObject* engine_hash_file(PyObject*, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"path"};
        PyObject* values[1];
        if (!bind_arguments("hash_file", names, 1, 1, args, nargs, kwnames, values)) return nullptr;
        // The state comes from the class that defines the method and not from the type of `self`.
        // For an instance of a Python subclass, the type of `self` would be that subclass, which
        // carries no module state.
        return hash_file_of(state_of_type(defining_class), values[0]);
    });
}

PyObject* engine_day_night(PyObject*, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"path"};
        PyObject* values[1];
        if (!bind_arguments("day_night", names, 1, 1, args, nargs, kwnames, values)) return nullptr;
        // Does the same work as the module function day_night; only the way to the module state
        // differs.
        return day_night_of(state_of_type(defining_class), values[0]);
    });
}

PyObject* engine_verify_model(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"model_id"};
        PyObject* values[1];
        if (!bind_arguments("verify_model", names, 1, 1, args, nargs, kwnames, values)) return nullptr;
        // Python checks the type of `self` before it calls a method, so the cast needs no check of
        // its own, unlike the engine argument of the module functions.
        const Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        return verify_model_of(state_of_type(defining_class), engine.model_dir(), values[0]);
    });
}

// The part of each text before "--" is what Python shows as the signature. It is not used to bind
// arguments, so a changed parameter must be changed in the function's `names` array as well.
// Python keeps pointers to the entries, which is why the table is static, and the null entry ends
// it.
PyMethodDef g_tool_functions[] = {
    {"hash_file", as_py_function(module_hash_file), METH_FASTCALL | METH_KEYWORDS,
     "hash_file(path)\n--\n\nSHA-256 of a file as 64 lower-case hex digits."},
    {"day_night", as_py_function(module_day_night), METH_FASTCALL | METH_KEYWORDS,
     "day_night(path)\n--\n\nClassify a picture as taken by day or at night from its mean luminance."},
    {"verify_model", as_py_function(module_verify_model), METH_FASTCALL | METH_KEYWORDS,
     "verify_model(model_dir, model_id)\n--\n\nCheck a model's ONNX file against the size and SHA-256 of its "
     "manifest."},
    {"summarize", as_py_function(summarize), METH_FASTCALL | METH_KEYWORDS,
     "summarize(results)\n--\n\nCounts and confidence statistics of detection results, overall and per label."},
    {"visualize", as_py_function(visualize), METH_FASTCALL | METH_KEYWORDS,
     "visualize(items, output_dir=None, show_labels=False)\n--\n\n"
     "Draw detection, classification or pipeline results onto their pictures.\n\n"
     "Returns one encoded picture (bytes) per (path, result) item: JPEG for .jpg/.jpeg paths, PNG otherwise.\n"
     "With output_dir, each is also written as {stem}_viz.{ext}, keeping the folders below the items'\n"
     "common base.\n\n"
     "# Error semantics (batch accumulation)\n\n"
     "visualize() processes every (path, result) entry before raising. Failures of single items (a\n"
     "picture that cannot be decoded, a file that cannot be written, a directory that cannot be\n"
     "created) are logged and counted but do not stop the batch. After every item has been attempted,\n"
     "one VelmoraEngineError reports how many failed, and the partially rendered list of bytes is\n"
     "discarded. This matches the per-file error continuation of the command-line tool\n"
     "(velmora-engine-cli --visualize --output-dir).\n\n"
     "# Partial disk state on failure\n\n"
     "With output_dir set, the files written before the error stay on disk. Callers that need\n"
     "all-or-nothing results should call without output_dir and write the returned bytes themselves,\n"
     "or clean up the directory after a raise."},
    {"visualize_audio", as_py_function(visualize_audio), METH_FASTCALL | METH_KEYWORDS,
     "visualize_audio(engine, items, output_dir=None, smooth=False, show_windows=False, show_ranges=True, "
     "named=False)\n--\n\n"
     "Render audio detection results as layers of PNG pictures over the recording's mel spectrogram.\n\n"
     "Returns, per (path, AudioResult) item, the PNG bytes of its layers: 01_spec, 02_segments,\n"
     "02_segments_windows (show_windows), 03_heatmap (smoothed with smooth) and 04_full (show_ranges);\n"
     "with named, each layer as (name, bytes).\n"
     "With output_dir each layer is also written as {stem}_{layer}.png. Every item is attempted; failures\n"
     "are logged and counted, and one VelmoraEngineError reports them at the end (files already written\n"
     "stay on disk)."},
    {"export_results", as_py_function(export_results), METH_FASTCALL | METH_KEYWORDS,
     "export_results(items, format, output=None, model_id=None)\n--\n\n"
     "Export (path, result) items as camera-trap batch JSON ('megadet'), COCO JSON ('coco') or CSV ('csv').\n\n"
     "Returns the document; with output, it is also written to that file (whole or not at all)."},
    {"capture_metadata", as_py_function(module_capture_metadata), METH_FASTCALL | METH_KEYWORDS,
     "capture_metadata(path)\n--\n\n"
     "Capture time, camera make and model and orientation of a JPEG or PNG picture, from its EXIF block.\n\n"
     "A dict with 'datetime' (ISO 8601 local time as the camera wrote it, with the offset when known), "
     "'make', 'model' and 'orientation'; None for what the picture does not tell. The picture is not "
     "decoded; EXIF that cannot be read gives Nones and a warning, not an error."},
    {"_keep_confident", as_py_function(module_keep_confident), METH_FASTCALL | METH_KEYWORDS,
     "_keep_confident(result, threshold)\n--\n\n"
     "A copy of a DetectResult or PipelineResult with only the detections at or above threshold."},
    {"_render_thumbnail", as_py_function(module_render_thumbnail), METH_FASTCALL | METH_KEYWORDS,
     "_render_thumbnail(path, marks, max_side=320, crop=None, margin=0.1, show_labels=True, dots=False, "
     "exif_orientation=None)\n--\n\n"
     "A small JPEG for a page: the picture, or the region crop = (x_min, y_min, x_max, y_max) widened by\n"
     "margin times its size on each side, scaled so that its longer side is at most max_side pixels, with\n"
     "marks = [(label, x_min, y_min, x_max, y_max, confidence), ...] drawn at that size. The interpreter\n"
     "is released while it works, so threads make thumbnails side by side."},
    {"_render_audio_thumbnail", as_py_function(module_render_audio_thumbnail), METH_FASTCALL | METH_KEYWORDS,
     "_render_audio_thumbnail(engine, path, model_id, marks, start_s, end_s, width=320, height=128)\n--\n\n"
     "A small JPEG for a page: the mel spectrogram of the stretch [start_s, end_s) of a recording, made\n"
     "with the audio settings of the model model_id, with the confidence of marks = [(start_s, end_s,\n"
     "confidence), ...] (in the recording's seconds) painted over it, scaled to width x height pixels.\n"
     "The interpreter is released while it works, so threads make thumbnails side by side."},
    {"_render_review", as_py_function(module_render_review), METH_FASTCALL | METH_KEYWORDS,
     "_render_review(path, result, threshold, exif_orientation=None)\n--\n\n"
     "The command-line tool's drawing of a DetectResult, PipelineResult or ClassifyResult on its picture:\n"
     "the detections at or above threshold (a classification's top class), each label on a filled\n"
     "rectangle of its box's colour, kept inside the picture. Returns the encoded picture (JPEG for\n"
     ".jpg/.jpeg paths, PNG otherwise). exif_orientation 'apply' draws on the picture as its EXIF\n"
     "Orientation displays it ('ignore', the default: as stored), the frame of the result's boxes."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef* tool_functions() { return g_tool_functions; }

}  // namespace velmora::py
