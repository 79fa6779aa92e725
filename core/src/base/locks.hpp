// Engine locks. Each wrapper counts the locks the calling thread holds (so log events raised
// under a lock are deferred) and models poisoning: a holder that leaves by an exception marks the
// lock poisoned, and later users get an error instead of data a failed holder left half-changed.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "velmora/log.hpp"

namespace velmora {

template <typename Mutex, typename Lock>
class PoisonGuard {
   public:
    PoisonGuard(Mutex& mutex, std::atomic<bool>& poisoned)
        : lock_(mutex), poisoned_(&poisoned), exceptions_at_entry_(std::uncaught_exceptions()) {
        log::note_lock_acquired();
    }
    PoisonGuard(PoisonGuard&& other) noexcept
        : lock_(std::move(other.lock_)),
          poisoned_(std::exchange(other.poisoned_, nullptr)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    PoisonGuard(const PoisonGuard&) = delete;
    PoisonGuard& operator=(const PoisonGuard&) = delete;
    PoisonGuard& operator=(PoisonGuard&&) = delete;
    ~PoisonGuard() {
        if (poisoned_ == nullptr) return;
        if (std::uncaught_exceptions() > exceptions_at_entry_) poisoned_->store(true);
        lock_.unlock();
        log::note_lock_released();
    }

   private:
    Lock lock_;
    std::atomic<bool>* poisoned_;
    int exceptions_at_entry_;
};

// A mutex with a poison flag. lock() blocks; check poisoned() after acquiring.
class PoisonMutex {
   public:
    using Guard = PoisonGuard<std::mutex, std::unique_lock<std::mutex>>;
    Guard lock() { return Guard(mutex_, poisoned_); }
    bool poisoned() const { return poisoned_.load(); }

   private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

class PoisonSharedMutex {
   public:
    using ReadGuard = PoisonGuard<std::shared_mutex, std::shared_lock<std::shared_mutex>>;
    using WriteGuard = PoisonGuard<std::shared_mutex, std::unique_lock<std::shared_mutex>>;
    ReadGuard read() { return ReadGuard(mutex_, poisoned_); }
    WriteGuard write() { return WriteGuard(mutex_, poisoned_); }
    bool poisoned() const { return poisoned_.load(); }

   private:
    std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace velmora
