#include "base/pooled_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

namespace velmora {
namespace {

// Below this size malloc's own caches do the job.
constexpr std::size_t kPoolMinBytes = 256 * 1024;
// Buffers kept per thread: a picture, its file bytes, resize scratch and a tensor, with slack.
constexpr std::size_t kPoolSlots = 6;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
constexpr std::size_t kReadSlackBytes = 64;
// What a thread keeps for reuse: enough for the buffers of a 64 MP picture, not a rare giant's.
constexpr std::size_t kPoolMaxBlockBytes = 256ull << 20;
constexpr std::size_t kPoolMaxTotalBytes = 512ull << 20;

struct Block {
    std::uint8_t* data;
    std::size_t capacity;
};

struct ThreadPool {
    std::vector<Block> free_blocks;
    ~ThreadPool() {
        for (Block& b : free_blocks) std::free(b.data);
    }
};

thread_local ThreadPool t_pool;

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
    auto& blocks = t_pool.free_blocks;
    // Smallest free block that fits.
    auto best = blocks.end();
    for (auto it = blocks.begin(); it != blocks.end(); ++it)
        if (it->capacity >= size && (best == blocks.end() || it->capacity < best->capacity)) best = it;
    if (best != blocks.end()) {
        data_ = best->data;
        capacity_ = best->capacity;
        blocks.erase(best);
        return;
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
        auto& blocks = t_pool.free_blocks;
        blocks.push_back({data_, capacity_});
        auto total = [&] {
            std::size_t sum = 0;
            for (const Block& b : blocks) sum += b.capacity;
            return sum;
        };
        while (blocks.size() > kPoolSlots || total() > kPoolMaxTotalBytes) {
            // Give back the smallest block: large pictures are the expensive ones to refault.
            auto smallest = std::min_element(blocks.begin(), blocks.end(),
                                             [](const Block& a, const Block& b) { return a.capacity < b.capacity; });
            std::free(smallest->data);
            blocks.erase(smallest);
        }
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
}

}  // namespace velmora
