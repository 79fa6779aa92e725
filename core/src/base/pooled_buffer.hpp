// Large byte buffers recycled per thread. A freshly mapped page costs far more to touch than the
// work done on it (a new 36 MB picture buffer costs ~100 ms of page faults), so pictures, file
// bytes, resize scratch and tensors reuse the memory their thread used before. What the pools keep
// is bounded per thread and for the whole process, and a thread that has done no pooled work for a
// while gives its blocks back (a background reaper frees them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace velmora {

class PooledBuffer {
   public:
    PooledBuffer() = default;
    // At least `size` bytes plus 64 readable bytes of slack, 64-byte aligned, contents
    // unspecified. Throws std::bad_alloc.
    explicit PooledBuffer(std::size_t size);
    PooledBuffer(PooledBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    PooledBuffer& operator=(PooledBuffer&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;
    ~PooledBuffer() { release(); }

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    template <typename T>
    T* as() {
        return reinterpret_cast<T*>(data_);
    }
    template <typename T>
    const T* as() const {
        return reinterpret_cast<const T*>(data_);
    }

   private:
    void release();
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

namespace buffer_pool {

// Bytes the pools of all threads keep for reuse right now (run blocks aside).
std::size_t pooled_bytes();

// Blocks for what a model's run allocates and frees again (ONNX Runtime's intermediate tensors),
// shared by every thread of the process: a run takes the block the previous run gave back instead
// of mapping (and faulting in) the same hundreds of megabytes again. Blocks below
// kRunBlockMinBytes are left to malloc, which keeps such sizes by itself. What is kept is bounded
// (at most a quarter of the machine's memory, a few blocks) and given back after the same idle
// period as the threads' pools, so between runs the process keeps at most the largest working set
// of its recent runs, not one per model.
inline constexpr std::size_t kRunBlockMinBytes = 4u << 20;
struct RunBlock {
    std::uint8_t* data = nullptr;  // 64-byte aligned; null when out of memory
    std::size_t capacity = 0;
};
// At least `size` bytes (>= kRunBlockMinBytes), contents unspecified.
RunBlock take_run_block(std::size_t size);
void give_run_block(RunBlock block);
// Bytes of run blocks kept for reuse right now.
std::size_t run_block_bytes();

// How long a thread may keep its blocks without using the pool (2 s unless changed; tests shorten
// it). Returns the previous value.
std::uint32_t set_idle_milliseconds(std::uint32_t milliseconds);

}  // namespace buffer_pool

}  // namespace velmora
