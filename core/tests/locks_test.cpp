// The engine's locks, the deferred log events and the sessions of a model under many threads at
// once; run under ThreadSanitizer by `make test-tsan`.
#include "base/locks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/session_pool.hpp"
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

// A runner that sees how many runs are inside it, and inside every runner of its pool, at once.
class WatchedRunner final : public ModelRunner {
   public:
    WatchedRunner(std::atomic<int>& in_pool, std::atomic<int>& most_in_pool)
        : in_pool_(in_pool), most_in_pool_(most_in_pool) {}
    const std::vector<OutputInfo>& outputs() const override { return outputs_; }
    Result<std::unique_ptr<OutputSource>> run(float*, const std::vector<std::int64_t>&) override {
        const int inside = ++inside_;
        const int in_pool = ++in_pool_;
        if (inside > 1) overlapped_ = true;
        for (int most = most_in_pool_.load(); in_pool > most && !most_in_pool_.compare_exchange_weak(most, in_pool);) {
        }
        ++runs_;  // not atomic: a second run inside at once is a data race that ThreadSanitizer reports
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        --in_pool_;
        --inside_;
        return std::unique_ptr<OutputSource>();
    }
    bool overlapped() const { return overlapped_; }
    int runs() const { return runs_; }

   private:
    std::vector<OutputInfo> outputs_;
    std::atomic<int>& in_pool_;
    std::atomic<int>& most_in_pool_;
    std::atomic<int> inside_{0};
    std::atomic<bool> overlapped_{false};
    int runs_ = 0;
};

TEST(Locks, SessionPoolRunsEachSessionOnceAtATimeAndAllOfThemSideBySide) {
    constexpr int kSessions = 3, kThreads = 8, kRounds = 200;
    std::atomic<int> in_pool{0}, most_in_pool{0};
    std::vector<std::unique_ptr<ModelRunner>> runners;
    std::vector<WatchedRunner*> watched;
    for (int i = 0; i < kSessions; ++i) {
        runners.push_back(std::make_unique<WatchedRunner>(in_pool, most_in_pool));
        watched.push_back(static_cast<WatchedRunner*>(runners.back().get()));
    }
    SessionPool pool(std::move(runners));
    {
        // Every session can be held at once: taking them all does not wait.
        SessionPool::Lease a = pool.take(), b = pool.take(), c = pool.take();
        EXPECT_FALSE(a.poisoned() || b.poisoned() || c.poisoned());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                SessionPool::Lease session = pool.take();
                EXPECT_TRUE(session.run(nullptr, {}).has_value());
            }
        });
    for (std::thread& thread : threads) thread.join();
    int runs = 0;
    for (std::size_t i = 0; i < watched.size(); ++i) {
        EXPECT_FALSE(watched[i]->overlapped()) << "session " << i;
        EXPECT_EQ(static_cast<int>(pool.use()[i].runs), watched[i]->runs());
        EXPECT_LE(pool.use()[i].most_at_once, 1u);
        runs += watched[i]->runs();
    }
    EXPECT_EQ(runs, kThreads * kRounds);
    EXPECT_LE(most_in_pool.load(), kSessions);
}

}  // namespace
}  // namespace velmora
