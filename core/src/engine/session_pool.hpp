// The runners of one loaded model, each behind its own session lock: one run at a time on each, as
// many runs of the model at a time as it has runners. A run takes a runner no other run holds and
// waits, asleep, while every one is busy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/locks.hpp"
#include "base/model_runner.hpp"
#include "velmora/model_handle.hpp"

namespace velmora {

class SessionPool {
    struct Slot {
        std::unique_ptr<ModelRunner> runner;
        PoisonMutex lock;  // the session lock, held for one run
        std::atomic<std::uint64_t> runs{0};
        // Runs inside runner->run() now, and the most ever seen at once: the session lock makes
        // it 1; kept so that tests can see the rule hold on real runs.
        std::atomic<std::uint32_t> running{0};
        std::atomic<std::uint32_t> most_at_once{0};
    };

   public:
    // `runners` is not empty; every runner runs the same model.
    explicit SessionPool(std::vector<std::unique_ptr<ModelRunner>> runners);
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    std::size_t size() const { return slots_.size(); }
    // What the model declares about its outputs (the same for every runner).
    const std::vector<OutputInfo>& outputs() const { return slots_.front()->runner->outputs(); }

    // One runner, held with its session lock until the lease is dropped.
    class Lease {
       public:
        Lease(SessionPool& pool, std::size_t index);
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        // True when an earlier holder of this runner's lock left it by an exception.
        bool poisoned() const { return slot_.lock.poisoned(); }
        // One run on the held runner; its outputs stay valid while the lease is held.
        Result<std::unique_ptr<OutputSource>> run(float* input, const std::vector<std::int64_t>& shape);

       private:
        SessionPool& pool_;
        std::size_t index_;
        Slot& slot_;
        std::optional<PoisonMutex::Guard> guard_;
    };
    // Waits until a runner is free and takes it. The most recently given back is taken first: its
    // memory and threads are the warmest.
    Lease take();

    // Per runner, in order: the runs it made and the most that were ever inside it at once.
    std::vector<SessionUse> use() const;

   private:
    void give_back(std::size_t index);

    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex idle_lock_;  // held only to take or give back an index, never during a run
    std::condition_variable given_back_;
    std::vector<std::size_t> idle_;
};

}  // namespace velmora
