// Forwards the core's log events to Python's logging: logger name = target with "::" -> ".",
// level mapped by name. Fields other than the message become attributes of the log record.
#include <cassert>
#include <string>
#include <unordered_map>
#include <variant>

#include "module_state.hpp"
#include "py_support.hpp"
#include "velmora/log.hpp"

namespace velmora::py {
namespace {

int python_level(log::Level level) {
    switch (level) {
        case log::Level::Error:
            return 40;
        case log::Level::Warn:
            return 30;
        case log::Level::Info:
            return 20;
        case log::Level::Debug:
            return 10;
        case log::Level::Trace:
            return 5;
    }
    return 30;
}

std::string logger_name(const std::string& target) {
    std::string name;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target.compare(i, 2, "::") == 0) {
            name += '.';
            ++i;
        } else {
            name += target[i];
        }
    }
    return name;
}

PyObject* field_value(const log::FieldValue& value) {
    struct Visitor {
        PyObject* operator()(std::int64_t v) const { return PyLong_FromLongLong(v); }
        PyObject* operator()(std::uint64_t v) const { return PyLong_FromUnsignedLongLong(v); }
        PyObject* operator()(double v) const { return PyFloat_FromDouble(v); }
        PyObject* operator()(bool v) const { return PyBool_FromLong(v); }
        PyObject* operator()(const std::string& v) const { return text_lossy(v); }
    };
    return std::visit(Visitor{}, value);
}

class PythonLoggingSink final : public log::Sink {
   public:
    explicit PythonLoggingSink(PyObject* get_logger) : get_logger_(get_logger) {}

    void deliver(const log::Event& event) override {
        // Taking the GIL while holding an engine lock could deadlock against a thread that holds
        // the GIL and waits for that lock; the facade defers events raised under locks.
        assert(log::held_lock_count() == 0);
        GilAcquire gil;
        if (!gil.held()) return;
        // Logging must not disturb an exception that the caller is about to raise.
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (!forward(event)) keep_exception();  // a Ctrl-C landing here stops the batch
        PyErr_Restore(type, value, traceback);
    }

   private:
    // Loggers are cached by target (under the GIL); Python never drops a logger once made.
    PyObject* logger_for(const std::string& target) {
        auto found = loggers_.find(target);
        if (found != loggers_.end()) return found->second;
        Ref name = Ref::steal(text_lossy(logger_name(target)));
        if (!name) return nullptr;
        PyObject* logger = PyObject_CallFunctionObjArgs(get_logger_, name.get(), nullptr);
        if (logger != nullptr) loggers_.emplace(target, logger);
        return logger;
    }

    // False with the exception set when a logging call raised.
    bool forward(const log::Event& event) {
        PyObject* logger = logger_for(event.target);
        if (logger == nullptr) return false;
        const int level = python_level(event.level);
        Ref is_enabled_for = Ref::steal(PyObject_GetAttrString(logger, "isEnabledFor"));
        if (!is_enabled_for) return false;
        Ref enabled = Ref::steal(PyObject_CallFunction(is_enabled_for.get(), "i", level));
        if (!enabled) return false;
        if (!PyObject_IsTrue(enabled.get())) return true;

        Ref extra = Ref::steal(PyDict_New());
        if (!extra) return false;
        for (const log::Field& field : event.fields) {
            Ref v = Ref::steal(field_value(field.value));
            if (!v || PyDict_SetItemString(extra.get(), field.name.c_str(), v.get()) < 0) return false;
        }
        Ref method = Ref::steal(PyObject_GetAttrString(logger, "log"));
        Ref message = Ref::steal(text_lossy(event.message));
        if (!method || !message) return false;
        Ref args = Ref::steal(Py_BuildValue("(iO)", level, message.get()));
        Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "extra", extra.get()));
        if (!args || !kwargs) return false;
        Ref result = Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
        return static_cast<bool>(result);
    }

    PyObject* get_logger_;  // logging.getLogger, kept for the life of the process
    std::unordered_map<std::string, PyObject*> loggers_;
};

}  // namespace

int install_log_bridge() {
    static PythonLoggingSink* sink = nullptr;
    if (sink != nullptr) return 0;
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) return -1;
    PyObject* get_logger = PyObject_GetAttrString(logging.get(), "getLogger");
    if (get_logger == nullptr) return -1;
    sink = new PythonLoggingSink(get_logger);
    log::set_sink(sink);
    return 0;
}

}  // namespace velmora::py
