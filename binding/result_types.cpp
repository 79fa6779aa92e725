// The eleven result classes: immutable wrappers around a copy of one record. Every attribute
// access builds new Python objects, so callers can never change a stored record.
#include "result_types.hpp"

#include <cstring>
#include <string>
#include <type_traits>

#include "py_support.hpp"

namespace velmora::py {
namespace {

// The Python object behind every result class. It owns the record through a pointer, and
// dealloc_record deletes it. Because the member is a pointer, the layout is the same for every T,
// and unwrap relies on that when it reads the pointer without knowing the type.
template <typename T>
struct Boxed {
    PyObject_HEAD
    T* value;
};

// Maps a record type to its place in ModuleState::result_types. The general template has no
// definition, so a type outside VELMORA_RESULT_CLASSES has no index, and the record overload of
// to_python drops out for it.
template <typename T>
struct ClassOf;
// Pastes the enumerator's name from the class name: DetectResult gets the index kDetectResult, so
// the two names must stay in step.
#define VELMORA_CLASS_OF(T)                        \
    template <>                                    \
    struct ClassOf<T> {                            \
        static constexpr ResultClass index = k##T; \
    };
VELMORA_RESULT_CLASSES(VELMORA_CLASS_OF)
#undef VELMORA_CLASS_OF

template <typename T, typename V = const T&>
PyObject* wrap_record(ModuleState* state, V&& value) {
    // The class is looked up in the module's state, so add_result_types must have run before a
    // record is wrapped.
    auto* type = reinterpret_cast<PyTypeObject*>(state->result_types[ClassOf<T>::index]);
    // The memory comes straight from tp_alloc because calling the class would reach
    // refuse_construction, which raises.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    // For a class made at run time, the allocation also takes a reference to the class.
    // dealloc_record gives it back.
    PyObject* object = alloc(type, 0);
    if (object == nullptr) return nullptr;
    // V decides how the record gets in: const T& copies it, T&& moves it and leaves the source
    // emptied.
    reinterpret_cast<Boxed<T>*>(object)->value = new T(std::forward<V>(value));
    return object;
}

// Widening shows the float's exact value: a stored 0.9f reads as 0.8999999761581421 in Python.
PyObject* to_python(ModuleState*, float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
PyObject* to_python(ModuleState*, std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* to_python(ModuleState*, std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_python(ModuleState*, bool v) { return PyBool_FromLong(v); }
PyObject* to_python(ModuleState*, const std::string& v) { return text_lossy(v); }
PyObject* to_python(ModuleState*, const ImageSize& v) { return Py_BuildValue("(kk)", v.first, v.second); }
// Takes part only for types with a ClassOf index. A nested record, such as a detection's bbox, is
// copied into a Python object of its own, so it stays valid after the outer object is gone.
template <typename T>
PyObject* to_python(ModuleState* state, const T& v) requires requires {
    ClassOf<T>::index;
}
{ return wrap_record<T>(state, v); }
// An absent value becomes None; a present one goes to the overload for its own type, which may be
// a record or a list again.
template <typename T>
PyObject* to_python(ModuleState* state, const std::optional<T>& v) {
    if (!v) Py_RETURN_NONE;
    return to_python(state, *v);
}
template <typename T>
PyObject* to_python(ModuleState* state, const std::vector<T>& items) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = to_python(state, items[i]);
        // Dropping the list also releases the items placed so far. The slots not yet filled are
        // null, which the list's deallocation accepts.
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SetItem takes over the reference to the item, so it must not be released here.
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Finds the class a pointer to member belongs to: for &Detection::label, Class is Detection. With
// it get_field needs the member as its only template argument.
template <typename M>
struct MemberTraits;
template <typename C, typename F>
struct MemberTraits<F C::*> {
    using Class = C;
};

// One getter is generated for each member named in the field tables. The overloads of to_python
// pick the conversion from the member's type.
template <auto Member>
PyObject* get_field(PyObject* self, void*) {
    using T = typename MemberTraits<decltype(Member)>::Class;
    return guarded([&]() -> PyObject* {
        // The classes lack Py_TPFLAGS_BASETYPE and so cannot be subclassed. Py_TYPE(self) is
        // therefore the very class that add_class tied to the module.
        ModuleState* state = state_of_type(Py_TYPE(self));
        return to_python(state, reinterpret_cast<Boxed<T>*>(self)->value->*Member);
    });
}

template <typename T>
PyObject* repr_record(PyObject* self) {
    return guarded([&]() -> PyObject* { return text_lossy(repr(*reinterpret_cast<Boxed<T>*>(self)->value)); });
}

template <typename T>
void dealloc_record(PyObject* self) {
    // The type is read before the memory is freed, since `self` cannot be read afterwards. Its
    // reference is dropped last because the free function still belongs to it.
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<Boxed<T>*>(self)->value;
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

// Fills tp_new. Without it the classes would inherit object's constructor, and a call would give
// an object whose record pointer is null, which the getters would then follow.
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
    return nullptr;
}

// The second parameter is the defining class that METH_METHOD passes. It is unnamed because the
// conversion needs no module state.
PyObject* bbox_to_pixels(PyObject* self, PyTypeObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"width", "height"};
        PyObject* values[2];
        if (!bind_arguments("to_pixels", names, 2, 2, args, nargs, kwnames, values)) return nullptr;
        std::uint32_t width = 0, height = 0;
        if (!to_u32(values[0], "width", width) || !to_u32(values[1], "height", height)) return nullptr;
        PixelBox px = to_pixels(*reinterpret_cast<Boxed<BBox>*>(self)->value, width, height);
        // Each "L" reads one long long from the variable arguments, so the casts must stay
        // whatever integer type PixelBox uses.
        return Py_BuildValue("(LLLL)", static_cast<long long>(px.x_min), static_cast<long long>(px.y_min),
                             static_cast<long long>(px.x_max), static_cast<long long>(px.y_max));
    });
}

PyMethodDef bbox_methods[] = {
    {"to_pixels", as_py_function(bbox_to_pixels), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "to_pixels($self, width, height)\n--\n\nConvert normalized [0,1] bbox to pixel coordinates."},
    {nullptr, nullptr, 0, nullptr},
};
// Shared by the classes without methods, so that add_class can fill its method slot the same way
// for each class.
PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// clang-format off
#define FIELD(T, name) {#name, get_field<&T::name>, nullptr, nullptr, nullptr}
// For attributes whose Python name cannot be a C++ member name, such as "default". The setter is
// null here as in FIELD, so assigning to an attribute raises AttributeError.
#define FIELD_AS(T, member, name) {name, get_field<&T::member>, nullptr, nullptr, nullptr}
#define END_FIELDS {nullptr, nullptr, nullptr, nullptr, nullptr}
// clang-format on

PyGetSetDef BBox_fields[] = {FIELD(BBox, x_min), FIELD(BBox, y_min), FIELD(BBox, x_max), FIELD(BBox, y_max),
                             END_FIELDS};
// The names matter: add_result_types pastes T_fields and T_doc from the class name, so a class
// added to VELMORA_RESULT_CLASSES needs a table and a docstring named that way.
PyGetSetDef Detection_fields[] = {FIELD(Detection, label), FIELD(Detection, label_id), FIELD(Detection, confidence),
                                  FIELD(Detection, bbox), END_FIELDS};
PyGetSetDef DetectResult_fields[] = {FIELD(DetectResult, model_id), FIELD(DetectResult, image_size),
                                     FIELD(DetectResult, processing_time_ms), FIELD(DetectResult, detections),
                                     END_FIELDS};
PyGetSetDef Classification_fields[] = {FIELD(Classification, label), FIELD(Classification, label_id),
                                       FIELD(Classification, confidence), END_FIELDS};
PyGetSetDef ClassifyResult_fields[] = {FIELD(ClassifyResult, model_id), FIELD(ClassifyResult, image_size),
                                       FIELD(ClassifyResult, processing_time_ms),
                                       FIELD(ClassifyResult, classifications), END_FIELDS};
PyGetSetDef PipelineDetection_fields[] = {FIELD(PipelineDetection, detection), FIELD(PipelineDetection, classification),
                                          END_FIELDS};
PyGetSetDef PipelineResult_fields[] = {FIELD(PipelineResult, pipeline_id), FIELD(PipelineResult, image_size),
                                       FIELD(PipelineResult, processing_time_ms), FIELD(PipelineResult, detections),
                                       END_FIELDS};
PyGetSetDef AudioClass_fields[] = {FIELD(AudioClass, class_idx), FIELD(AudioClass, label),
                                   FIELD(AudioClass, probability), END_FIELDS};
PyGetSetDef AudioSegment_fields[] = {FIELD(AudioSegment, start_time_s), FIELD(AudioSegment, end_time_s),
                                     FIELD(AudioSegment, confidence), FIELD(AudioSegment, classes), END_FIELDS};
PyGetSetDef AudioResult_fields[] = {FIELD(AudioResult, model_id),
                                    FIELD(AudioResult, duration_s),
                                    FIELD(AudioResult, sample_rate),
                                    FIELD(AudioResult, window_s),
                                    FIELD(AudioResult, stride_s),
                                    FIELD(AudioResult, processing_time_ms),
                                    FIELD(AudioResult, segments),
                                    FIELD(AudioResult, recording_sample_rate),
                                    FIELD(AudioResult, recording_channels),
                                    FIELD(AudioResult, recording_duration_s),
                                    END_FIELDS};
PyGetSetDef ModelInfo_fields[] = {FIELD(ModelInfo, id),
                                  FIELD(ModelInfo, model_type),
                                  FIELD_AS(ModelInfo, is_default, "default"),
                                  FIELD(ModelInfo, version),
                                  FIELD(ModelInfo, description),
                                  FIELD(ModelInfo, onnx_sha256),
                                  FIELD(ModelInfo, onnx_size_bytes),
                                  END_FIELDS};

// Class docstrings, with the text signature "()" so that inspect.signature works on them.
constexpr const char BBox_doc[] = "BBox()\n--\n\nAxis-aligned bounding box in normalized [0,1] coordinates.";
constexpr const char Detection_doc[] = "Detection()\n--\n\nA single detection (bbox + label + confidence).";
constexpr const char DetectResult_doc[] = "DetectResult()\n--\n\nFull detection output for a single image.";
constexpr const char Classification_doc[] = "Classification()\n--\n\nA single classification prediction.";
constexpr const char ClassifyResult_doc[] = "ClassifyResult()\n--\n\nFull classification output for a single image.";
constexpr const char PipelineDetection_doc[] =
    "PipelineDetection()\n--\n\nA detection with an optional classification (from pipeline).";
constexpr const char PipelineResult_doc[] = "PipelineResult()\n--\n\nFull pipeline output for a single image.";
constexpr const char AudioClass_doc[] =
    "AudioClass()\n--\n\nA single class entry within an AudioSegment's top-K classification output.";
constexpr const char AudioSegment_doc[] = "AudioSegment()\n--\n\nA single detected audio segment.";
constexpr const char AudioResult_doc[] = "AudioResult()\n--\n\nFull audio detection output for a single audio file.";
constexpr const char ModelInfo_doc[] = "ModelInfo()\n--\n\nModel metadata (id, type, default status).";

template <typename T>
PyMethodDef* methods_of() {
    return no_methods;
}
// Must stand before add_class is instantiated for BBox, as C++ requires a specialization to be
// declared before its first use.
template <>
PyMethodDef* methods_of<BBox>() {
    return bbox_methods;
}

template <typename T>
int add_class(PyObject* module, ModuleState* state, const char* qualified_name, const char* doc, PyGetSetDef* fields) {
    // This array may live on the stack because it is only read while the class is made. The field
    // and method tables it points to stay in use and must be static.
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<T>)},
        {Py_tp_repr, reinterpret_cast<void*>(repr_record<T>)},
        {Py_tp_getset, fields},
        {Py_tp_methods, methods_of<T>()},
        {0, nullptr},
    };
    // CPython 3.11 keeps pointing at PyType_Spec.name, so it must be a string literal.
    PyType_Spec spec = {
        .name = qualified_name,
        .basicsize = sizeof(Boxed<T>),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        .slots = slots,
    };
    // Ties the class to the module, which is what allows the module's state to be found from the
    // class later.
    PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (type == nullptr) return -1;
    // The state keeps the reference from the creation, and the module takes another one below.
    // Wrapping therefore goes on working when the name is deleted from the module.
    state->result_types[ClassOf<T>::index] = type;
    // The attribute is the part after the last dot: "velmora_engine._velmora_engine_core.BBox" is
    // added as "BBox". A name without a dot would make strrchr return null.
    return PyModule_AddObjectRef(module, std::strrchr(qualified_name, '.') + 1, type);
}

}  // namespace

// Stops at the first class that fails, with the Python error set; the classes made before it stay
// in the state.
int add_result_types(PyObject* module, ModuleState* state) {
#define VELMORA_ADD_CLASS(T) \
    if (add_class<T>(module, state, "velmora_engine._velmora_engine_core." #T, T##_doc, T##_fields) < 0) return -1;
    VELMORA_RESULT_CLASSES(VELMORA_ADD_CLASS)
#undef VELMORA_ADD_CLASS
    return 0;
}

// Defines both overloads for each class. A temporary picks the second and is moved into the
// object, so its strings and vectors need not be copied.
#define WRAP(T)                                                                                 \
    PyObject* wrap(ModuleState* state, const T& value) { return wrap_record<T>(state, value); } \
    PyObject* wrap(ModuleState* state, T&& value) { return wrap_record<T, T&&>(state, std::move(value)); }
VELMORA_RESULT_CLASSES(WRAP)
#undef WRAP

const void* unwrap(ModuleState* state, ResultClass index, PyObject* object) {
    // The entry is null as long as the class has not been made; the object then counts as not
    // being of that class. No exception is set in either case.
    PyObject* type = state->result_types[index];
    if (type == nullptr || !PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type))) return nullptr;
    // Boxed<char> stands for any Boxed<T>, since the pointer sits at the same place in each. The
    // caller must cast the result to the type that belongs to `index`, and the pointer is valid
    // only while the object lives.
    return reinterpret_cast<Boxed<char>*>(object)->value;
}

}  // namespace velmora::py
