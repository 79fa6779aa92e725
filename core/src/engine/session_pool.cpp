/*
 * Lends each runner to one holder at a time. take() sleeps until an index is idle, removes it
 * under the pool's lock and releases that lock before the lease locks the slot. Dropping the lease
 * goes the other way: the slot is unlocked first, then its index is returned and one waiter woken.
 * A lease refers to its pool, so the pool must outlive it.
 */
#include "engine/session_pool.hpp"

#include <utility>

namespace velmora {

SessionPool::SessionPool(std::vector<std::unique_ptr<ModelRunner>> runners) {
    for (auto& runner : runners) {
        slots_.push_back(std::make_unique<Slot>());
        slots_.back()->runner = std::move(runner);
    }
    // Taken from the back: the first runner goes first.
    for (std::size_t i = slots_.size(); i > 0; --i) idle_.push_back(i - 1);
}

SessionPool::Lease SessionPool::take() {
    std::size_t index = 0;
    {
        std::unique_lock<std::mutex> lock(idle_lock_);
        // The predicate is tested again after each wake-up, since a wake-up may be spurious or
        // another thread may have taken the index first.
        given_back_.wait(lock, [&] { return !idle_.empty(); });
        index = idle_.back();
        idle_.pop_back();
    }
    return Lease(*this, index);
}

void SessionPool::give_back(std::size_t index) {
    {
        std::lock_guard<std::mutex> lock(idle_lock_);
        idle_.push_back(index);
    }
    given_back_.notify_one();
}

std::vector<SessionUse> SessionPool::use() const {
    std::vector<SessionUse> use;
    for (const auto& slot : slots_) use.push_back({slot->runs.load(), slot->most_at_once.load()});
    return use;
}

SessionPool::Lease::Lease(SessionPool& pool, std::size_t index)
    : pool_(pool), index_(index), slot_(*pool.slots_[index]) {
    guard_.emplace(slot_.lock.lock());
}

SessionPool::Lease::~Lease() {
    guard_.reset();  // the session lock first (marked poisoned when leaving by an exception)
    pool_.give_back(index_);
}

Result<std::unique_ptr<OutputSource>> SessionPool::Lease::run(float* input, const std::vector<std::int64_t>& shape) {
    // The destructor lowers `running` on each way out, including an exception from the runner.
    struct Inside {
        Slot& slot;
        explicit Inside(Slot& s) : slot(s) {
            const std::uint32_t now = slot.running.fetch_add(1) + 1;
            std::uint32_t most = slot.most_at_once.load();
            // A failed exchange reloads `most`, so the loop ends once this count is stored or
            // another thread has stored one at least as high.
            while (now > most && !slot.most_at_once.compare_exchange_weak(most, now)) {
            }
            slot.runs.fetch_add(1);
        }
        ~Inside() { slot.running.fetch_sub(1); }
    } inside(slot_);
    return slot_.runner->run(input, shape);
}

}  // namespace velmora
