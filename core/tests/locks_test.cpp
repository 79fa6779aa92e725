// The engine's locks and the deferred log events under many threads at once; run under
// ThreadSanitizer by `make test-tsan`.
#include "base/locks.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "velmora/log.hpp"

namespace velmora {
namespace {

class CountingSink final : public log::Sink {
   public:
    void deliver(const log::Event&) override {
        // Several threads may deliver at once, so the counter needs its own lock. This plain mutex
        // is not counted as an engine lock, so the count below can be zero while it is held.
        std::lock_guard<std::mutex> guard(mutex_);
        EXPECT_EQ(log::held_lock_count(), 0);  // never delivered while an engine lock is held
        ++delivered_;
    }
    int delivered() {
        std::lock_guard<std::mutex> guard(mutex_);
        return delivered_;
    }

   private:
    std::mutex mutex_;
    int delivered_ = 0;
};

TEST(Locks, ManyThreadsShareTheEngineLocksAndTheirDeferredEvents) {
    CountingSink sink;
    log::set_sink(&sink);
    PoisonMutex session;
    PoisonSharedMutex models;
    int runs = 0;
    std::vector<int> table;
    constexpr int kThreads = 8, kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Adding t staggers the writers. Each thread writes in 50 of its 200 rounds, which
                // gives 8 * 50 = 400 insertions in all.
                if ((t + i) % 4 == 0) {
                    auto write = models.write();
                    table.push_back(i);
                    log::warn("t::models", "inserted");
                } else {
                    auto read = models.read();
                    // The volatile store keeps the shared read of the table from being optimised
                    // away.
                    volatile std::size_t size = table.size();
                    static_cast<void>(size);
                }
                // The models guard is already gone here, so the two locks are never nested; this
                // one lasts until the round ends, after the event is raised.
                auto run = session.lock();
                ++runs;
                log::warn("t::session", "ran");
            }
            log::flush_pending();  // as every entry point does when it returns
        });
    }
    // Joining first makes the unlocked reads of the totals below valid, and no thread can still be
    // using the local sink when it is unregistered.
    for (std::thread& thread : threads) thread.join();
    log::set_sink(nullptr);
    EXPECT_EQ(runs, kThreads * kRounds);
    EXPECT_EQ(table.size(), static_cast<std::size_t>(kThreads * kRounds / 4));
    EXPECT_EQ(sink.delivered(), kThreads * kRounds + kThreads * kRounds / 4);
    EXPECT_FALSE(session.poisoned());
    EXPECT_FALSE(models.poisoned());
}

}  // namespace
}  // namespace velmora
