// Logging facade: events with a target, a level and named fields ("message" always among them).
// The process installs one sink (the Python binding forwards to Python's logging). Events raised
// while the calling thread holds an engine lock are buffered and delivered once it holds none,
// because a sink may need the interpreter lock that another thread holds while waiting for ours.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::log {

enum class Level { Error, Warn, Info, Debug, Trace };

using FieldValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

struct Field {
    std::string name;
    FieldValue value;
};

struct Event {
    std::string target;
    Level level = Level::Info;
    std::string message;
    std::vector<Field> fields;  // besides the message
};

class Sink {
   public:
    virtual ~Sink() = default;
    virtual void deliver(const Event& event) = 0;
};

// Install the process-wide sink (nullptr removes it). The sink must outlive its installation.
void set_sink(Sink* sink);

// Deliver now, or buffer until this thread's engine locks are released.
void emit(Event event);

inline void warn(std::string target, std::string message, std::vector<Field> fields = {}) {
    emit({std::move(target), Level::Warn, std::move(message), std::move(fields)});
}
inline void info(std::string target, std::string message, std::vector<Field> fields = {}) {
    emit({std::move(target), Level::Info, std::move(message), std::move(fields)});
}
inline void debug(std::string target, std::string message, std::vector<Field> fields = {}) {
    emit({std::move(target), Level::Debug, std::move(message), std::move(fields)});
}

// Held-lock accounting used by the engine's lock wrappers.
void note_lock_acquired();
void note_lock_released();
// Delivers the events buffered under locks, once none is held; also done by the next event.
void flush_pending();
int held_lock_count();

}  // namespace velmora::log
