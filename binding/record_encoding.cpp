/*
 * Turns one result, given as an engine result object or as its plain dict, into the text of a
 * megadet, coco or csv record plus the labels that record uses. The settings are checked first;
 * then the object path is tried, and a value that is no result object falls through to the dict
 * reader. Both paths fill the same ExportRecord, which goes to encode_record, and the text and
 * labels come back as Python objects. The dict readers share one protocol: false means that a
 * Python exception is already set, so a caller just returns. Three CSV helpers expose the core's
 * header, field and row functions.
 */
#include "record_encoding.hpp"

#include <cmath>
#include <set>
#include <tuple>

#include "module_state.hpp"
#include "py_support.hpp"
#include "result_types.hpp"

namespace velmora::py {
namespace {

// ---- the plain-data form of results (see velmora_engine.results.as_dict) ----

PyObject* member(PyObject* dict, const char* key) {
    PyObject* value = PyDict_GetItemString(dict, key);  // borrowed
    // A missing key gives null without an exception, so the KeyError is set here, while an
    // exception already pending is kept. The readers below depend on this: null from member()
    // comes with an exception.
    if (value == nullptr && !PyErr_Occurred()) PyErr_Format(PyExc_KeyError, "result has no '%s'", key);
    return value;
}

bool plain_float(PyObject* dict, const char* key, double& out) {
    PyObject* value = member(dict, key);
    if (value == nullptr) return false;
    out = PyFloat_AsDouble(value);
    // PyFloat_AsDouble reports failure as -1.0 with an exception set, so the number alone proves
    // nothing. A genuine -1.0 in the dict is accepted because no exception is pending.
    return !(out == -1.0 && PyErr_Occurred());
}

// None gets no special treatment here, unlike in plain_text: whatever the dict holds goes to
// to_u32, with the key as the name of the value.
bool plain_u32(PyObject* dict, const char* key, std::uint32_t& out) {
    PyObject* value = member(dict, key);
    return value != nullptr && to_u32(value, key, out);
}

// The key must exist but its value may be None: {"label": None} clears `out` and succeeds, while a
// dict without "label" fails with a KeyError.
bool plain_text(PyObject* dict, const char* key, std::optional<std::string>& out) {
    PyObject* value = member(dict, key);
    if (value == nullptr) return false;
    if (value == Py_None) {
        out.reset();
        return true;
    }
    // Converted into a local first, so `out` keeps its old value when the conversion fails.
    std::string text;
    if (!to_utf8(value, key, text)) return false;
    out = std::move(text);
    return true;
}

// Calls `each` on every element of the list (or tuple) `dict[key]`; None counts as empty.
template <typename F>
bool plain_items(PyObject* dict, const char* key, F&& each) {
    PyObject* value = member(dict, key);
    if (value == nullptr) return false;
    if (value == Py_None) return true;
    // PySequence_Fast hands back a list or tuple as it is and copies another iterable into a list.
    // The message is used only for a value that cannot be iterated; a str gets past this line and
    // fails at the dict check below.
    Ref items = Ref::steal(PySequence_Fast(value, "a result's lists must be lists"));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Size(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        // This is a new reference, so the item stays alive while `each` runs. The count was taken
        // once; a list that shrinks meanwhile ends in an IndexError, not in a read past its end.
        Ref item = Ref::steal(PySequence_GetItem(items.get(), i));
        if (!item) return false;
        if (!PyDict_Check(item.get())) {
            PyErr_Format(PyExc_TypeError, "the items of a result's '%s' must be dicts", key);
            return false;
        }
        // The first failure ends the walk. Elements that were already appended to the record stay
        // there, which does not matter because module_encode_record drops the whole record on
        // failure.
        if (!each(item.get())) return false;
    }
    return true;
}

// The key names are parameters because pictures use "label_id" and "confidence" where audio uses
// "class_idx" and "probability". The && chain stops at the first failure, so that failure's
// exception is the one raised.
bool plain_class(PyObject* dict, const char* id_key, const char* confidence_key, ExportClass& out) {
    return plain_text(dict, "label", out.label) && plain_u32(dict, id_key, out.label_id) &&
           plain_float(dict, confidence_key, out.confidence);
}

// The type is read first because it decides which keys are required. Audio needs "segments" and
// returns before "image_size" is looked up; the three picture kinds need "image_size", though it
// may be None.
bool plain_record(PyObject* result, ExportRecord& record) {
    if (!PyDict_Check(result)) {
        PyErr_SetString(PyExc_TypeError, "a result must be a result object of the engine or its plain-data dict");
        return false;
    }
    std::optional<std::string> type;
    if (!plain_text(result, "type", type)) return false;
    // A type of None becomes the empty string, which matches no kind and ends in the ValueError
    // below.
    const std::string kind = type.value_or("");
    if (kind == "audio") {
        record.kind = RecordKind::Audio;
        return plain_items(result, "segments", [&](PyObject* s) {
            // The reference stays valid while this callback runs: the nested callback appends to
            // segment.classes, never to record.segments, so the outer vector cannot reallocate
            // under it.
            ExportSegment& segment = record.segments.emplace_back();
            return plain_float(s, "start_time_s", segment.start_s) && plain_float(s, "end_time_s", segment.end_s) &&
                   plain_float(s, "confidence", segment.confidence) && plain_items(s, "classes", [&](PyObject* c) {
                       return plain_class(c, "class_idx", "probability", segment.classes.emplace_back());
                   });
        });
    }
    // Checked before the picture keys, so that an unknown type is reported as such and not as a
    // missing "image_size".
    if (kind != "detect" && kind != "pipeline" && kind != "classify") {
        PyErr_Format(PyExc_ValueError, "unknown result type '%s'", kind.c_str());
        return false;
    }
    PyObject* size = member(result, "image_size");
    if (size == nullptr) return false;
    record.size_known = size != Py_None;  // an old document may not know the picture's size
    if (record.size_known) {
        // Width is item 0 and height item 1: [1920, 1080] gives width 1920 and height 1080. Both
        // items are fetched before the test, and items after the second are not looked at.
        Ref width = Ref::steal(PySequence_GetItem(size, 0)), height = Ref::steal(PySequence_GetItem(size, 1));
        if (!width || !height || !to_u32(width.get(), "image_size", record.width) ||
            !to_u32(height.get(), "image_size", record.height))
            return false;
    }
    // Looked up directly and not through member(), because this key is optional: when it is absent
    // or None, record.datetime stays unset and no KeyError is raised.
    if (PyObject* datetime = PyDict_GetItemString(result, "datetime"); datetime != nullptr && datetime != Py_None) {
        std::string text;
        if (!to_utf8(datetime, "datetime", text)) return false;
        record.datetime = std::move(text);
    }
    if (kind == "classify") {
        record.kind = RecordKind::Classify;
        return plain_items(result, "classifications", [&](PyObject* c) {
            return plain_class(c, "label_id", "confidence", record.classifications.emplace_back());
        });
    }
    // Only "pipeline" and "detect" can reach this line, since the other kinds have returned or
    // failed above.
    record.kind = kind == "pipeline" ? RecordKind::Pipeline : RecordKind::Detect;
    return plain_items(result, "detections", [&](PyObject* d) {
        ExportDetection& detection = record.detections.emplace_back();
        std::optional<std::string> label;
        if (!plain_text(d, "label", label) || !plain_u32(d, "label_id", detection.label_id) ||
            !plain_float(d, "confidence", detection.confidence))
            return false;
        // A detection's label is assigned as plain text, so a label of None is stored as the empty
        // string.
        detection.label = label.value_or("");
        PyObject* box = member(d, "bbox");
        if (box == nullptr) return false;
        // The order of these pointers fixes the meaning of the list: a bbox of [0.1, 0.2, 0.5,
        // 0.8] gives x_min 0.1, y_min 0.2, x_max 0.5 and y_max 0.8.
        double* corners[] = {&detection.bbox.x_min, &detection.bbox.y_min, &detection.bbox.x_max,
                             &detection.bbox.y_max};
        for (Py_ssize_t i = 0; i < 4; ++i) {
            Ref corner = Ref::steal(PySequence_GetItem(box, i));
            if (!corner) return false;
            *corners[i] = PyFloat_AsDouble(corner.get());
            if (*corners[i] == -1.0 && PyErr_Occurred()) return false;
        }
        // Optional like "datetime": an absent key or None leaves the detection without a
        // classification.
        if (PyObject* c = PyDict_GetItemString(d, "classification"); c != nullptr && c != Py_None) {
            if (!PyDict_Check(c)) {
                PyErr_SetString(PyExc_TypeError, "a detection's classification must be a dict or None");
                return false;
            }
            // The classification must exist before plain_class runs, because that function writes
            // into it through a reference.
            detection.classification.emplace();
            if (!plain_class(c, "label_id", "confidence", *detection.classification)) return false;
        }
        return true;
    });
}

// An engine result object's record, or false when `object` is none.
bool object_record(ModuleState* state, PyObject* object, ExportRecord& record) {
    // unwrap gives null without raising when the class does not match, so the classes can be tried
    // in turn. The final false also leaves no exception set, which lets module_encode_record go on
    // to plain_record.
    if (auto* d = static_cast<const DetectResult*>(unwrap(state, kDetectResult, object))) {
        record = run_record(*d);
    } else if (auto* p = static_cast<const PipelineResult*>(unwrap(state, kPipelineResult, object))) {
        record = run_record(*p);
    } else if (auto* c = static_cast<const ClassifyResult*>(unwrap(state, kClassifyResult, object))) {
        record = run_record(*c);
    } else if (auto* a = static_cast<const AudioResult*>(unwrap(state, kAudioResult, object))) {
        record = run_record(*a);
    } else {
        return false;
    }
    return true;
}

// With surrogateescape, bytes that are not valid UTF-8 do not raise: a stray byte 0xFF becomes the
// code point U+DCFF, and encoding with the same handler gives the byte back.
PyObject* text_of(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

// Only format and result are required. The settings are checked before the result is read, so a
// wrong format is reported even when the result is wrong too.
PyObject* module_encode_record(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"format", "result", "precision", "class_threshold", "datetime"};
        PyObject* values[5];
        if (!bind_arguments("_encode_record", names, 5, 2, args, nargs, kwnames, values)) return nullptr;
        RecordEncoding encoding;
        if (!encoding_arguments(values[0], values[2], values[3], encoding)) return nullptr;
        ExportRecord record;
        if (object_record(state_of_module(module), values[1], record)) {
            // A result object knows no capture time: the caller gives it (a plain dict has its own).
            if (values[4] != nullptr && values[4] != Py_None) {
                // The datetime argument is read only in this branch. Next to a plain dict it is
                // ignored, whatever its type.
                std::string datetime;
                if (!to_utf8(values[4], "datetime", datetime)) return nullptr;
                record.datetime = std::move(datetime);
            }
        } else if (!plain_record(values[1], record)) {
            return nullptr;
        }
        std::vector<ExportLabel> labels;
        const std::string text = encode_record(encoding.format, record, encoding.options, &labels);
        return encoded_pair(text, labels);
    });
}

// "pipeline", "classify" and "audio" select their own header. Any other text, "detect" included,
// selects the detection header without an error.
PyObject* module_csv_header(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"task"};
        PyObject* values[1];
        if (!bind_arguments("_csv_header", names, 1, 1, args, nargs, kwnames, values)) return nullptr;
        std::string task;
        if (!to_utf8(values[0], "task", task)) return nullptr;
        const RecordKind kind = task == "pipeline"   ? RecordKind::Pipeline
                                : task == "classify" ? RecordKind::Classify
                                : task == "audio"    ? RecordKind::Audio
                                                     : RecordKind::Detect;
        ExportOptions options;
        // Must agree with encoding_arguments, which sets the same switch for the rows; otherwise
        // the header would be built with other options than the rows below it.
        options.run_fields = true;
        return text_of(csv_header(kind, options));
    });
}

PyObject* module_csv_field(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"text"};
        PyObject* values[1];
        if (!bind_arguments("_csv_field", names, 1, 1, args, nargs, kwnames, values)) return nullptr;
        std::string text;
        if (!to_utf8(values[0], "text", text)) return nullptr;
        return text_of(csv_field(text));
    });
}

PyObject* module_csv_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"file", "rows", "placed"};
        PyObject* values[3];
        if (!bind_arguments("_csv_rows", names, 3, 2, args, nargs, kwnames, values)) return nullptr;
        std::string file, rows, placed;
        if (!to_utf8(values[0], "file", file) || !to_utf8(values[1], "rows", rows)) return nullptr;
        // An omitted `placed` and None both leave the string empty, so csv_with_file cannot tell
        // them from an empty text.
        if (values[2] != nullptr && values[2] != Py_None && !to_utf8(values[2], "placed", placed)) return nullptr;
        return text_of(csv_with_file(file, rows, placed));
    });
}

// Python keeps pointers into this table, so it needs static storage. The null entry marks its end.
PyMethodDef g_record_functions[] = {
    {"_encode_record", as_py_function(module_encode_record), METH_FASTCALL | METH_KEYWORDS,
     "_encode_record(format, result, precision='review', class_threshold=None, datetime=None)\n--\n\n"
     "One result (an engine result object or its plain-data dict) as a record of the command-line tool's\n"
     "documents in format 'megadet', 'coco' or 'csv': (text, labels), labels the categories it uses as\n"
     "(kind, id, label)."},
    {"_csv_header", as_py_function(module_csv_header), METH_FASTCALL | METH_KEYWORDS,
     "_csv_header(task)\n--\n\nThe header line of the command-line tool's CSV for a task."},
    {"_csv_field", as_py_function(module_csv_field), METH_FASTCALL | METH_KEYWORDS,
     "_csv_field(text)\n--\n\nA CSV field as the documents write it (quoted when it must be)."},
    {"_csv_rows", as_py_function(module_csv_rows), METH_FASTCALL | METH_KEYWORDS,
     "_csv_rows(file, rows, placed=None)\n--\n\n"
     "A record's CSV rows (from _encode_record) each with the file's field in front and, for a\n"
     "picture, `placed` (its deployment and event fields) between its capture time and its size."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// `out` is filled step by step, so after a false return it may be partly set and must not be used.
bool encoding_arguments(PyObject* format, PyObject* precision, PyObject* class_threshold, RecordEncoding& out) {
    std::string name;
    if (!to_utf8(format, "format", name)) return false;
    const std::optional<ExportFormat> known = export_format(name);
    if (!known) {
        PyErr_Format(PyExc_ValueError, "no record encoder for format '%s'", name.c_str());
        return false;
    }
    out.format = *known;
    // Numbering and run_fields are fixed for records encoded through this function; the caller has
    // no argument for them.
    out.options.numbering = Numbering::LabelIdPlusOne;
    out.options.run_fields = true;
    // Both an omitted precision and None keep this default. The check below then sees one of the
    // two accepted words or raises.
    std::string rounding = "review";
    if (precision != nullptr && precision != Py_None && !to_utf8(precision, "precision", rounding)) return false;
    if (rounding != "review" && rounding != "full") {
        PyErr_Format(PyExc_ValueError, "precision must be 'review' or 'full', not '%s'", rounding.c_str());
        return false;
    }
    out.options.precision = rounding == "full" ? DocumentPrecision::Full : DocumentPrecision::Review;
    if (class_threshold != nullptr && class_threshold != Py_None) {
        // Written only when a threshold is given; otherwise the default of the options stands.
        out.options.class_threshold = PyFloat_AsDouble(class_threshold);
        if (out.options.class_threshold == -1.0 && PyErr_Occurred()) return false;
    }
    return true;
}

PyObject* encoded_pair(const std::string& text, const std::vector<ExportLabel>& labels) {
    // Only kind and id make up the key. Of two entries with the same kind and id but the labels
    // "fox" and "Fox", the first one, "fox", is kept and the second is skipped.
    std::set<std::tuple<std::string, std::string>> seen;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const ExportLabel& label : labels) {
        if (!seen.emplace(label.kind, label.id).second) continue;
        // Kind and id are decoded strictly, so invalid UTF-8 in them raises, whereas the label
        // goes through the lenient text_of.
        Ref kind =
            Ref::steal(PyUnicode_FromStringAndSize(label.kind.data(), static_cast<Py_ssize_t>(label.kind.size())));
        Ref id = Ref::steal(PyUnicode_FromStringAndSize(label.id.data(), static_cast<Py_ssize_t>(label.id.size())));
        Ref name = Ref::steal(text_of(label.label));
        if (!kind || !id || !name) return nullptr;
        // PyTuple_Pack and PyList_Append each take references of their own, so the Refs can drop
        // theirs at the end of every round.
        Ref entry = Ref::steal(PyTuple_Pack(3, kind.get(), id.get(), name.get()));
        if (!entry || PyList_Append(list.get(), entry.get()) < 0) return nullptr;
    }
    Ref encoded = Ref::steal(text_of(text));
    if (!encoded) return nullptr;
    return PyTuple_Pack(2, encoded.get(), list.get());
}

PyMethodDef* record_functions() { return g_record_functions; }

}  // namespace velmora::py
