#include "base/pooled_buffer.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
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
// Run blocks kept for the whole process: those of a few runs side by side.
constexpr std::size_t kRunBlocksKept = 8;

struct Block {
    std::uint8_t* data;
    std::size_t capacity;
};

std::atomic<std::size_t> g_pooled_bytes{0};
std::atomic<std::size_t> g_run_bytes{0};
std::atomic<std::uint32_t> g_idle_milliseconds{2000};

void free_blocks(std::vector<Block>& blocks) {
    for (Block& b : blocks) {
        g_pooled_bytes.fetch_sub(b.capacity, std::memory_order_relaxed);
        std::free(b.data);
    }
    blocks.clear();
}

struct ThreadPool;

struct RunBlockKept {
    Block block;
    Clock::time_point given;
};

// Run blocks moved out of the kept ones, to be freed outside the lock. Of fixed size: what frees
// into the pool runs inside the model runtime's deallocation and must not allocate.
struct RunBlockBatch {
    std::array<Block, kRunBlocksKept + 1> blocks;
    std::size_t count = 0;
    void add(const Block& b) { blocks[count++] = b; }
};

// Every live thread's pool and the process's run blocks, for the reaper. Never destroyed: the
// reaper, late thread exits and the model runtime's last frees may still use it while static
// objects are torn down.
struct Registry {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<ThreadPool*> pools;
    bool reaper_started = false;
    // Taken after `lock` where both are held (the reaper), alone everywhere else.
    std::mutex run_lock;
    std::array<RunBlockKept, kRunBlocksKept + 1> run_blocks;  // in the order they were given back
    std::size_t run_count = 0;
};
Registry& registry() {
    static Registry* r = [] {
        auto* created = new Registry();
        // fork() with the registry locked, so that no pool is mid-change in the child; the child
        // starts no reaper (the pools of the parent's other threads are copies nobody owns).
        pthread_atfork(
            [] {
                registry().lock.lock();
                registry().run_lock.lock();
            },
            [] {
                registry().run_lock.unlock();
                registry().lock.unlock();
            },
            [] {
                registry().reaper_started = true;
                registry().run_lock.unlock();
                registry().lock.unlock();
            });
        return created;
    }();
    return *r;
}

// A quarter of the machine's memory.
std::size_t run_bytes_limit() {
    static const std::size_t limit = [] {
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page <= 0) return std::size_t{1} << 30;
        return static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page);
    }();
    return limit;
}

// Moves the kept run blocks that `pick` chooses into `out`, keeping the order of the others. The
// caller holds the run lock.
template <typename Pick>
void move_run_blocks_locked(Registry& r, Pick pick, RunBlockBatch& out) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < r.run_count; ++i) {
        if (pick(i, r.run_blocks[i])) {
            g_run_bytes.fetch_sub(r.run_blocks[i].block.capacity, std::memory_order_relaxed);
            out.add(r.run_blocks[i].block);
        } else {
            r.run_blocks[kept++] = r.run_blocks[i];
        }
    }
    r.run_count = kept;
}

bool free_batch(const RunBlockBatch& batch) {
    for (std::size_t i = 0; i < batch.count; ++i) std::free(batch.blocks[i].data);
    return batch.count > 0;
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
        // Run blocks that no run took back within the idle period.
        RunBlockBatch stale;
        {
            std::lock_guard<std::mutex> run_guard(r.run_lock);
            move_run_blocks_locked(
                r, [&](std::size_t, const RunBlockKept& k) { return now - k.given >= idle; }, stale);
        }
        if (free_batch(stale)) freed = true;
        // An idle spell: also hand back what the allocator keeps of freed memory in the idle
        // threads' arenas (crops, tensors, the model runtime's scratch).
        if (freed) malloc_trim(0);
    }
}

// The caller holds the registry's lock.
void start_reaper_locked(Registry& r) {
    if (r.reaper_started) return;
    // Detached: it holds no resources beyond the never-freed registry, and the process may end
    // while it sleeps. Where no thread can be started now, a later pooling tries again (this runs
    // inside the model runtime's frees, which must not throw).
    try {
        std::thread(reap).detach();
        r.reaper_started = true;
    } catch (const std::system_error&) {
    }
}

void register_pool(ThreadPool& pool) {
    if (pool.registered) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.pools.push_back(&pool);
    pool.registered = true;
    start_reaper_locked(r);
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

RunBlock take_run_block(std::size_t size) {
    size = std::max(size, kRunBlockMinBytes);
    Registry& r = registry();
    RunBlockBatch missed;
    {
        std::lock_guard<std::mutex> guard(r.run_lock);
        // The smallest kept block that fits, if it is no more than twice the size: a small request
        // does not hold on to a large block that a larger run will want next.
        std::size_t best = r.run_count;
        for (std::size_t i = 0; i < r.run_count; ++i) {
            const std::size_t capacity = r.run_blocks[i].block.capacity;
            if (capacity >= size && capacity / 2 <= size &&
                (best == r.run_count || capacity < r.run_blocks[best].block.capacity))
                best = i;
        }
        if (best != r.run_count) {
            RunBlockBatch chosen;
            move_run_blocks_locked(
                r, [best](std::size_t i, const RunBlockKept&) { return i == best; }, chosen);
            return {chosen.blocks[0].data, chosen.blocks[0].capacity};
        }
        // None fits: the runs have changed (another model, or a model's first run, which
        // allocates its tensors one by one before ONNX Runtime plans them into one block for the
        // runs after). What is kept goes back now rather than at the next idle spell, as malloc
        // would give it back, so that the kept blocks add nothing to the peak.
        move_run_blocks_locked(
            r, [](std::size_t, const RunBlockKept&) { return true; }, missed);
    }
    free_batch(missed);
    // Rounded up so that a slightly larger run later still fits. No huge pages: they did not make
    // the runs faster, and rounded every tensor of a first run up to 2 MiB pages.
    const std::size_t capacity = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* memory = std::aligned_alloc(64, capacity);
    if (memory == nullptr) return {};
    return {static_cast<std::uint8_t*>(memory), capacity};
}

void give_run_block(RunBlock block) {
    if (block.data == nullptr) return;
    const std::size_t limit = run_bytes_limit();
    if (block.capacity > limit) {
        std::free(block.data);
        return;
    }
    Registry& r = registry();
    RunBlockBatch surplus;
    {
        std::lock_guard<std::mutex> guard(r.run_lock);
        r.run_blocks[r.run_count++] = {{block.data, block.capacity}, Clock::now()};
        std::size_t kept = g_run_bytes.fetch_add(block.capacity, std::memory_order_relaxed) + block.capacity;
        // Over the bounds, the blocks given back longest ago go first (the one just given back
        // fits within them alone).
        std::size_t oldest = 0;
        for (; oldest < r.run_count && (r.run_count - oldest > kRunBlocksKept || kept > limit); ++oldest)
            kept -= r.run_blocks[oldest].block.capacity;
        move_run_blocks_locked(
            r, [oldest](std::size_t i, const RunBlockKept&) { return i < oldest; }, surplus);
    }
    free_batch(surplus);
    static std::atomic<bool> reaper_running{false};
    if (!reaper_running.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> guard(r.lock);
        start_reaper_locked(r);
        reaper_running.store(r.reaper_started, std::memory_order_relaxed);
    }
}

std::size_t run_block_bytes() { return g_run_bytes.load(std::memory_order_relaxed); }

std::uint32_t set_idle_milliseconds(std::uint32_t milliseconds) {
    const std::uint32_t previous = g_idle_milliseconds.exchange(milliseconds);
    registry().wake.notify_all();
    return previous;
}

}  // namespace buffer_pool

}  // namespace velmora
