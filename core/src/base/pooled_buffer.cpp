#include "base/pooled_buffer.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// Below this size malloc's own caches do the job.
constexpr std::size_t kPoolMinBytes = 256 * 1024;
// Buffers kept per thread: a picture, its file bytes, resize scratch and a tensor, with slack.
constexpr std::size_t kPoolSlots = 6;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
constexpr std::size_t kReadSlackBytes = 64;
// What one thread keeps: the buffers of about a 24 MP picture, not a rare giant's.
constexpr std::size_t kPoolMaxBlockBytes = 128ull << 20;
constexpr std::size_t kPoolMaxThreadBytes = 192ull << 20;
// What all threads keep together: a few pictures' worth, however many threads call in.
constexpr std::size_t kPoolMaxProcessBytes = 384ull << 20;

struct Block {
    std::uint8_t* data;
    std::size_t capacity;
};

std::atomic<std::size_t> g_pooled_bytes{0};
std::atomic<std::uint32_t> g_idle_milliseconds{2000};

void free_blocks(std::vector<Block>& blocks) {
    for (Block& b : blocks) {
        g_pooled_bytes.fetch_sub(b.capacity, std::memory_order_relaxed);
        std::free(b.data);
    }
    blocks.clear();
}

struct ThreadPool;

// Every live thread's pool, for the reaper. Never destroyed: the reaper and late thread exits may
// still use it while static objects are torn down.
struct Registry {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<ThreadPool*> pools;
    bool reaper_started = false;
};
Registry& registry() {
    static Registry* r = [] {
        auto* created = new Registry();
        // fork() with the registry locked, so that no pool is mid-change in the child; the child
        // starts no reaper (the pools of the parent's other threads are copies nobody owns).
        pthread_atfork([] { registry().lock.lock(); }, [] { registry().lock.unlock(); },
                       [] {
                           registry().reaper_started = true;
                           registry().lock.unlock();
                       });
        return created;
    }();
    return *r;
}

struct ThreadPool {
    std::mutex lock;  // the owner and the reaper; uncontended in practice
    std::vector<Block> blocks;
    Clock::time_point last_used = Clock::now();
    bool registered = false;

    std::size_t total() const {
        std::size_t sum = 0;
        for (const Block& b : blocks) sum += b.capacity;
        return sum;
    }

    ~ThreadPool() {
        if (registered) {
            Registry& r = registry();
            std::lock_guard<std::mutex> guard(r.lock);
            r.pools.erase(std::find(r.pools.begin(), r.pools.end(), this));
        }
        std::lock_guard<std::mutex> guard(lock);
        free_blocks(blocks);
    }
};

thread_local ThreadPool t_pool;

// Wakes every half idle period and frees the blocks of threads idle longer than the period.
[[noreturn]] void reap() {
    Registry& r = registry();
    std::unique_lock<std::mutex> guard(r.lock);
    while (true) {
        const auto idle = std::chrono::milliseconds(g_idle_milliseconds.load(std::memory_order_relaxed));
        r.wake.wait_for(guard, std::max(idle / 2, std::chrono::milliseconds(1)));
        const auto now = Clock::now();
        bool freed = false;
        for (ThreadPool* pool : r.pools) {
            std::lock_guard<std::mutex> pool_guard(pool->lock);
            if (!pool->blocks.empty() && now - pool->last_used >= idle) {
                free_blocks(pool->blocks);
                freed = true;
            }
        }
        // An idle spell: also hand back what the allocator keeps of freed memory in the idle
        // threads' arenas (crops, tensors, the model runtime's scratch).
        if (freed) malloc_trim(0);
    }
}

void register_pool(ThreadPool& pool) {
    if (pool.registered) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.pools.push_back(&pool);
    pool.registered = true;
    if (!r.reaper_started) {
        // Detached: it holds no resources beyond the never-freed registry, and the process may end
        // while it sleeps.
        std::thread(reap).detach();
        r.reaper_started = true;
    }
}

std::uint8_t* allocate_block(std::size_t capacity) {
    const std::size_t alignment = capacity >= kHugePage ? kHugePage : 64;
    capacity = (capacity + alignment - 1) / alignment * alignment;
    void* memory = std::aligned_alloc(alignment, capacity);
    if (memory == nullptr) throw std::bad_alloc();
    if (capacity >= kHugePage) madvise(memory, capacity, MADV_HUGEPAGE);
    return static_cast<std::uint8_t*>(memory);
}

}  // namespace

PooledBuffer::PooledBuffer(std::size_t size) : size_(size) {
    // Every buffer can be read a little past its end (vector kernels read whole groups).
    size += kReadSlackBytes;
    if (size < kPoolMinBytes) {
        capacity_ = std::max<std::size_t>(size, 64);
        data_ = allocate_block(capacity_);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(t_pool.lock);
        t_pool.last_used = Clock::now();
        auto& blocks = t_pool.blocks;
        // Smallest free block that fits.
        auto best = blocks.end();
        for (auto it = blocks.begin(); it != blocks.end(); ++it)
            if (it->capacity >= size && (best == blocks.end() || it->capacity < best->capacity)) best = it;
        if (best != blocks.end()) {
            data_ = best->data;
            capacity_ = best->capacity;
            g_pooled_bytes.fetch_sub(capacity_, std::memory_order_relaxed);
            blocks.erase(best);
            return;
        }
    }
    // Round up so that slightly larger pictures later still fit.
    capacity_ = (size + kHugePage - 1) / kHugePage * kHugePage;
    data_ = allocate_block(capacity_);
}

void PooledBuffer::release() {
    if (data_ == nullptr) return;
    if (capacity_ < kPoolMinBytes || capacity_ > kPoolMaxBlockBytes) {
        std::free(data_);
    } else {
        register_pool(t_pool);
        std::lock_guard<std::mutex> guard(t_pool.lock);
        t_pool.last_used = Clock::now();
        auto& blocks = t_pool.blocks;
        blocks.push_back({data_, capacity_});
        g_pooled_bytes.fetch_add(capacity_, std::memory_order_relaxed);
        while (!blocks.empty() && (blocks.size() > kPoolSlots || t_pool.total() > kPoolMaxThreadBytes ||
                                   g_pooled_bytes.load(std::memory_order_relaxed) > kPoolMaxProcessBytes)) {
            // Give back the smallest block: large pictures are the expensive ones to refault.
            auto smallest = std::min_element(blocks.begin(), blocks.end(),
                                             [](const Block& a, const Block& b) { return a.capacity < b.capacity; });
            g_pooled_bytes.fetch_sub(smallest->capacity, std::memory_order_relaxed);
            std::free(smallest->data);
            blocks.erase(smallest);
        }
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
}

namespace buffer_pool {

std::size_t pooled_bytes() { return g_pooled_bytes.load(std::memory_order_relaxed); }

std::uint32_t set_idle_milliseconds(std::uint32_t milliseconds) {
    const std::uint32_t previous = g_idle_milliseconds.exchange(milliseconds);
    registry().wake.notify_all();
    return previous;
}

}  // namespace buffer_pool

}  // namespace velmora
