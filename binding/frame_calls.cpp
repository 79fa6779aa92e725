// PyEngine.process_frames: frames held by Python objects (numpy arrays, PyAV planes, bytes) as
// borrowed pixel buffers, the call's settings, then the core's frame operations with the GIL
// released. The buffers are held (and so kept alive and unresized) until the GIL is back.
#include <cmath>
#include <vector>

#include "argument_conversion.hpp"
#include "batch.hpp"
#include "batch_tasks.hpp"
#include "engine_methods.hpp"
#include "py_engine.hpp"
#include "result_types.hpp"
#include "velmora/frames.hpp"

namespace velmora::py {
namespace {

// A buffer held for the call; released with the GIL held, when the call's frames are let go.
class HeldBuffer {
   public:
    HeldBuffer() = default;
    // Takes over the view and clears the source's flag, so exactly one of the two objects calls
    // PyBuffer_Release. The deleted copy operations guard the same rule.
    HeldBuffer(HeldBuffer&& other) noexcept : view_(other.view_), held_(std::exchange(other.held_, false)) {}
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    HeldBuffer& operator=(HeldBuffer&&) = delete;
    ~HeldBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    // Call once per object: a second acquire would overwrite a view that still has to be released.
    // On failure Python's exception is set and held_ stays false, so the destructor has nothing to
    // release.
    bool acquire(PyObject* object, int flags) {
        held_ = PyObject_GetBuffer(object, &view_, flags) == 0;
        return held_;
    }
    const Py_buffer& view() const { return view_; }

   private:
    Py_buffer view_{};
    bool held_ = false;
};

// Always returns false, so a converter can set the TypeError and leave in one return statement.
// The index is the frame's zero-based position in the caller's sequence.
bool frame_error(std::size_t index, const char* message) {
    PyErr_Format(PyExc_TypeError, "frame %zu: %s", index, message);
    return false;
}

// An array of height x width x 3 bytes (C-contiguous), or a tuple (buffer, width, height[, stride])
// of RGB rows `stride` bytes apart (3 x width when not given).
bool convert_frame(PyObject* object, std::size_t index, std::vector<HeldBuffer>& held, FramePixels& out) {
    if (PyTuple_Check(object)) {
        const Py_ssize_t size = PyTuple_Size(object);
        if (size != 3 && size != 4)
            return frame_error(index, "a frame tuple must be (buffer, width, height[, stride])");
        std::optional<std::uint32_t> width, height, stride;
        if (!optional_u32(PyTuple_GetItem(object, 1), "width", width) ||
            !optional_u32(PyTuple_GetItem(object, 2), "height", height) ||
            (size == 4 && !optional_u32(PyTuple_GetItem(object, 3), "stride", stride)))
            return false;
        // A value that optional_u32 left empty is refused for width and height, while an empty
        // stride falls back to the tightly packed row below.
        if (!width || !height) return frame_error(index, "a frame's width and height must be ints");
        // The entry joins held before it is filled. If acquire then fails, an entry that owns
        // nothing stays behind, which is harmless.
        HeldBuffer& buffer = held.emplace_back();
        // PyBUF_SIMPLE asks for plain contiguous bytes without shape or format, so the dimensions
        // come from the tuple alone. The exporter's own exception is passed on here, unlike in the
        // array case below.
        if (!buffer.acquire(PyTuple_GetItem(object, 0), PyBUF_SIMPLE)) return false;
        // Multiplied in 64 bits so that the check can see an overflow: a width of 1431655765 gives
        // exactly 0xFFFFFFFF and passes, but one more would wrap to 2 in 32 bits.
        const std::uint64_t row = std::uint64_t{*width} * 3;
        if (row > 0xFFFFFFFFu) return frame_error(index, "a frame's width is too large");
        // The pixels are borrowed, not copied, so out is valid only while the entry in held lives.
        // A width of 640 without a stride gives rows 1920 bytes apart.
        out = {static_cast<const std::uint8_t*>(buffer.view().buf), static_cast<std::size_t>(buffer.view().len), *width,
               *height, stride.value_or(static_cast<std::uint32_t>(row))};
        return true;
    }
    HeldBuffer& buffer = held.emplace_back();
    if (!buffer.acquire(object, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) {
        // numpy says ValueError for an array that is not C-contiguous, others BufferError or TypeError.
        if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
            !PyErr_ExceptionMatches(PyExc_ValueError))
            return false;
        // Only the usual refusals of a buffer request are replaced by the message naming the
        // frame. Other exceptions, such as MemoryError, have already left unchanged above.
        PyErr_Clear();
        return frame_error(index,
                           "a frame must be a C-contiguous array of height x width x 3 bytes (RGB) or a tuple "
                           "(buffer, width, height[, stride])");
    }
    const Py_buffer& view = buffer.view();
    // The buffer protocol defines a null format as unsigned bytes. The item size alone would not
    // do, since one-byte bools have it too.
    const bool bytes = view.itemsize == 1 && (view.format == nullptr || std::string(view.format) == "B" ||
                                              std::string(view.format) == "b" || std::string(view.format) == "c");
    // ndim is tested first because shape[2] exists only for three dimensions.
    if (view.ndim != 3 || view.shape[2] != 3 || !bytes)
        return frame_error(index, "a frame array must be height x width x 3 of uint8 (RGB)");
    // Height and row length must fit in 32 bits, because the casts and width * 3 below are done in
    // that size.
    if (view.shape[0] > 0xFFFFFFFF || view.shape[1] * 3 > 0xFFFFFFFF)
        return frame_error(index, "a frame array is too large");
    const auto width = static_cast<std::uint32_t>(view.shape[1]), height = static_cast<std::uint32_t>(view.shape[0]);
    // An array of shape (1080, 1920, 3) becomes width 1920, height 1080, stride 5760 and a length
    // of 6220800 bytes.
    out = {static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len), width, height, width * 3};
    return true;
}

// Fills frames and held in the caller's order. On failure the entries acquired so far stay in
// held, and the caller's vector releases them.
bool convert_frames(PyObject* object, std::vector<HeldBuffer>& held, std::vector<FramePixels>& frames) {
    if (!PyList_Check(object) && !PyTuple_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "argument 'frames' must be a list or tuple of frames");
        return false;
    }
    // Works on a tuple of the items, so a list changed by Python code that runs during the
    // conversion cannot shift or drop frames midway.
    Ref items = Ref::steal(PySequence_Tuple(object));
    if (!items) return false;
    const Py_ssize_t count = PyTuple_Size(items.get());
    // Each frame adds at most one entry, so this reservation keeps emplace_back from moving
    // buffers that are already held.
    held.reserve(static_cast<std::size_t>(count));
    frames.resize(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!convert_frame(PyTuple_GetItem(items.get(), i), static_cast<std::size_t>(i), held,
                           frames[static_cast<std::size_t>(i)]))
            return false;
    return true;
}

// The frame operation of each task that reads pictures.
Result<DetectResult> run_frame(DetectTask, Engine&, const ModelHandle& model, const FramePixels& frame,
                               const TaskSettings& s) {
    // The tag parameter selects the overload for the task. The model's name is filled in here
    // because detect_frame receives only the handle.
    Result<DetectResult> result = detect_frame(model, frame, s.detect);
    if (result) result->model_id = s.model;
    return result;
}

Result<ClassifyResult> run_frame(ClassifyTask, Engine&, const ModelHandle& model, const FramePixels& frame,
                                 const TaskSettings& s) {
    Result<ClassifyResult> result = classify_frame(model, frame, s.top_k);
    if (result) result->model_id = s.model;
    return result;
}

Result<PipelineResult> run_frame(PipelineTask, Engine& engine, const PipelineTask::Models& models,
                                 const FramePixels& frame, const TaskSettings& s) {
    // Dereferencing s.classifier relies on frames_of_task having refused a pipeline without one.
    return pipeline_frame(engine.model_dir(), models.detector, s.model, models.classifier, *s.classifier, frame,
                          s.detect, s.top_k, s.crops);
}

// Loads the task's models once, runs every frame with the GIL released, then wraps the records as
// a Python list in frame order. The first error discards all results.
template <typename Task>
PyObject* frames_of_task(ModuleState* state, Engine& engine, const std::vector<FramePixels>& frames,
                         const TaskSettings& settings) {
    using Record = typename Task::Record;
    if (Task::needs_classifier) {
        if (!settings.classifier) {
            PyErr_SetString(PyExc_TypeError, "a pipeline needs a classifier");
            return nullptr;
        }
        // The pair is checked before any model is loaded, once for all the frames.
        if (Status pair = check_pipeline_models(engine.model_dir(), settings.model, *settings.classifier); !pair)
            return raise(state, pair.error());
    }
    // Declared outside the block below because turning either one into Python objects needs the
    // GIL back.
    std::optional<EngineError> error;
    std::vector<Record> records;
    {
        GilReleased released;  // taken back by reacquire(), not the destructor (see run_batch)
        {
            Result<typename Task::Models> models = Task::load(engine, settings);
            if (!models) {
                error = models.error();
            } else {
                Result<std::vector<Record>> done = run_frames<Record>(
                    frames,
                    [&](const FramePixels& frame) { return run_frame(Task{}, engine, *models, frame, settings); },
                    check_signals);
                if (done)
                    records = std::move(*done);
                else
                    error = done.error();
            }
        }  // the models are let go without the GIL
        // Runs while the GIL is still released, since the Python logging sink takes it for itself
        // when an event is delivered.
        log::flush_pending();
        released.reacquire();
    }
    if (error) {
        // An interruption raises nothing new: returning nullptr here relies on a Python exception
        // being set already.
        if (error->kind() != ErrorKind::Interrupted) raise(state, *error);
        return nullptr;
    }
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
        PyObject* item = wrap(state, std::move(records[i]));
        if (item == nullptr) return nullptr;
        // PyList_SetItem takes over the reference to item, so it is not released here. If a later
        // wrap fails, dropping the list frees the items stored so far.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace

PyObject* engine_process_frames(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // The order matters: each name's position is its index in values below.
        static const char* const names[] = {
            "task",  "frames",         "model",         "classifier",      "threshold",
            "top_k", "max_detections", "classify_only", "classify_except", "classification_threshold"};
        PyObject* values[10];
        if (!bind_arguments("process_frames", names, 10, 3, args, nargs, kwnames, values)) return nullptr;
        std::string task;
        TaskSettings settings;
        // These two go through local optionals so that the defaults in settings.crops survive when
        // the argument is not given.
        std::optional<std::vector<std::string>> except;
        std::optional<float> min_confidence;
        // The chain stops at the first conversion that fails and leaves its exception set.
        if (!to_utf8(values[0], "task", task) || !to_utf8(values[2], "model", settings.model) ||
            !optional_f32(values[4], "threshold", settings.detect.threshold) ||
            !optional_u32(values[5], "top_k", settings.top_k) ||
            !optional_u32(values[6], "max_detections", settings.detect.max_detections) ||
            !optional_names(values[7], "classify_only", settings.crops.only) ||
            !optional_names(values[8], "classify_except", except) ||
            !optional_f32(values[9], "classification_threshold", min_confidence))
            return nullptr;
        if (values[3] != nullptr && values[3] != Py_None) {
            std::string classifier;
            if (!to_utf8(values[3], "classifier", classifier)) return nullptr;
            settings.classifier = std::move(classifier);
        }
        if (except) settings.crops.except = std::move(*except);
        if (min_confidence) {
            // Refuses NaN and the infinities; a NaN would make every ordered comparison with it
            // false.
            if (!std::isfinite(*min_confidence)) {
                PyErr_SetString(PyExc_ValueError, "classification_threshold must be a finite number");
                return nullptr;
            }
            settings.crops.min_confidence = *min_confidence;
        }
        settings.detect.check_interrupt = check_signals;
        std::vector<HeldBuffer> held;  // outlives the call's frames; released with the GIL held
        std::vector<FramePixels> frames;
        if (!convert_frames(values[1], held, frames)) return nullptr;
        ModuleState* state = state_of_type(defining_class);
        Engine& engine = *reinterpret_cast<PyEngineObject*>(self)->engine;
        // The task name is compared only after the frames are converted, so a bad frame is
        // reported before an unknown task.
        if (task == DetectTask::name) return frames_of_task<DetectTask>(state, engine, frames, settings);
        if (task == ClassifyTask::name) return frames_of_task<ClassifyTask>(state, engine, frames, settings);
        if (task == PipelineTask::name) return frames_of_task<PipelineTask>(state, engine, frames, settings);
        PyErr_SetString(PyExc_ValueError, "task must be 'detect', 'classify' or 'pipeline'");
        return nullptr;
    });
}

}  // namespace velmora::py
