#include "ort/run_allocator.hpp"

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "base/pooled_buffer.hpp"

namespace velmora::ort {
namespace {

// Every block starts with this header, 64 bytes so that what ONNX Runtime gets stays 64-byte
// aligned (the alignment of its own CPU allocator).
constexpr std::size_t kHeaderBytes = 64;
struct Header {
    std::uint64_t pooled_capacity;  // of a run block; 0 for memory from malloc
};
static_assert(sizeof(Header) <= kHeaderBytes);

thread_local bool t_in_run = false;

void* allocate(OrtAllocator*, size_t size) noexcept {
    if (size > SIZE_MAX - 2 * kHeaderBytes) return nullptr;
    const std::size_t total = kHeaderBytes + size;
    std::uint8_t* base = nullptr;
    Header header{0};
    if (t_in_run && total >= buffer_pool::kRunBlockMinBytes) {
        const buffer_pool::RunBlock block = buffer_pool::take_run_block(total);
        base = block.data;
        header.pooled_capacity = block.capacity;
    } else {
        base = static_cast<std::uint8_t*>(std::aligned_alloc(kHeaderBytes, (total + 63) / 64 * 64));
    }
    if (base == nullptr) return nullptr;
    *reinterpret_cast<Header*>(base) = header;
    return base + kHeaderBytes;
}

void release(OrtAllocator*, void* p) noexcept {
    if (p == nullptr) return;
    std::uint8_t* base = static_cast<std::uint8_t*>(p) - kHeaderBytes;
    const Header header = *reinterpret_cast<const Header*>(base);
    if (header.pooled_capacity != 0)
        buffer_pool::give_run_block({base, static_cast<std::size_t>(header.pooled_capacity)});
    else
        std::free(base);
}

const OrtMemoryInfo* memory_info() {
    // Made once and never released: sessions may free into the allocator until the process ends.
    static OrtMemoryInfo* info = [] {
        OrtMemoryInfo* created = nullptr;
        if (!succeeded(api().CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &created)))
            return static_cast<OrtMemoryInfo*>(nullptr);
        return created;
    }();
    return info;
}

const OrtMemoryInfo* describe(const OrtAllocator*) noexcept { return memory_info(); }

}  // namespace

bool register_run_allocator() {
    static std::mutex lock;
    static bool registered = false;
    std::lock_guard<std::mutex> guard(lock);
    if (registered) return true;
    if (memory_info() == nullptr) return false;
    // Never destroyed, like the environment that holds it.
    static OrtAllocator* allocator = [] {
        auto* created = new OrtAllocator{};
        created->version = ORT_API_VERSION;
        created->Alloc = allocate;
        created->Free = release;
        created->Info = describe;
        return created;
    }();
    registered = succeeded(api().RegisterAllocator(env(), allocator));
    return registered;
}

RunScope::RunScope() : outer_(!t_in_run) { t_in_run = true; }
RunScope::~RunScope() {
    if (outer_) t_in_run = false;
}

}  // namespace velmora::ort
