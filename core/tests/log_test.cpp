/*
 * Checks when log events reach the sink and when a lock counts as poisoned. An event raised under
 * an engine lock is held back until the thread holds none, then delivered in the order raised;
 * without a lock it goes out at once.
 */
#include "velmora/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/locks.hpp"

namespace velmora {
namespace {

class RecordingSink final : public log::Sink {
   public:
    void deliver(const log::Event& event) override {
        delivered.push_back(event.target + " " + event.message + " held=" + std::to_string(log::held_lock_count()));
    }
    std::vector<std::string> delivered;
};

TEST(Log, EventsRaisedUnderEngineLocksWaitUntilTheLastLockIsReleased) {
    RecordingSink sink;
    log::set_sink(&sink);
    PoisonMutex outer;
    PoisonSharedMutex inner;
    {
        auto a = outer.lock();
        log::warn("t::a", "first");
        {
            auto b = inner.read();
            log::warn("t::b", "second");
        }
        // Releasing the inner lock must not deliver anything, because the outer one is still held.
        EXPECT_TRUE(sink.delivered.empty());
    }
    log::warn("t::c", "third");
    log::set_sink(nullptr);
    const std::vector<std::string> expected = {"t::a first held=0", "t::b second held=0", "t::c third held=0"};
    EXPECT_EQ(sink.delivered, expected);
}

TEST(Log, HolderLeavingByAnExceptionPoisonsTheLock) {
    PoisonMutex mutex;
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(mutex.poisoned());
    EXPECT_EQ(log::held_lock_count(), 0);
    // The counterpart: a guard that leaves its scope normally does not poison the lock.
    PoisonMutex fine;
    { auto guard = fine.lock(); }
    EXPECT_FALSE(fine.poisoned());
}

}  // namespace
}  // namespace velmora
