#include "velmora/log.hpp"

#include <atomic>

namespace velmora::log {
namespace {

std::atomic<Sink*> g_sink{nullptr};
thread_local int t_held_locks = 0;
thread_local std::vector<Event> t_pending;

void deliver_now(const Event& event) {
    if (Sink* sink = g_sink.load(std::memory_order_acquire)) sink->deliver(event);
}

}  // namespace

void set_sink(Sink* sink) { g_sink.store(sink, std::memory_order_release); }

void emit(Event event) {
    if (g_sink.load(std::memory_order_acquire) == nullptr) return;
    if (t_held_locks > 0) {
        t_pending.push_back(std::move(event));
        return;
    }
    flush_pending();
    deliver_now(event);
}

void flush_pending() {
    if (t_held_locks > 0 || t_pending.empty()) return;
    std::vector<Event> pending;
    pending.swap(t_pending);
    for (const Event& event : pending) deliver_now(event);
}

void note_lock_acquired() { ++t_held_locks; }

// Not a delivery point: it runs in lock guards' destructors, and delivering may take the GIL, where
// CPython can end a daemon thread of a shutting-down interpreter by unwinding it, which no
// destructor may let through. The events wait for the next event or flush_pending().
void note_lock_released() { --t_held_locks; }

int held_lock_count() { return t_held_locks; }

}  // namespace velmora::log
