#include "base/pooled_buffer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace velmora {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Threads that pool a few large buffers each and then stay alive doing nothing.
struct IdleThreads {
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    std::vector<std::thread> threads;
    std::vector<std::future<void>> pooled;

    IdleThreads(int count, std::size_t bytes_each) {
        for (int i = 0; i < count; ++i) {
            auto done = std::make_shared<std::promise<void>>();
            pooled.push_back(done->get_future());
            threads.emplace_back([this, done, bytes_each] {
                { PooledBuffer a(bytes_each), b(bytes_each), c(bytes_each); }
                done->set_value();
                finished.wait();
            });
        }
        for (auto& p : pooled) p.wait();
    }
    ~IdleThreads() {
        finish.set_value();
        for (auto& t : threads) t.join();
    }
};

TEST(BufferPool, ReusesBlocksWithinBoundsAndIdleThreadsGiveThemBack) {
    const std::uint32_t previous = buffer_pool::set_idle_milliseconds(60'000);
    {
        // Reuse: the same block comes back for the same size on the same thread.
        std::uint8_t* first = nullptr;
        {
            PooledBuffer a(8 * kMiB);
            first = a.data();
        }
        PooledBuffer again(8 * kMiB);
        EXPECT_EQ(again.data(), first);
    }
    {
        // Six threads of 3 x 40 MB would keep 720 MB: the process-wide bound holds them to 384 MiB.
        IdleThreads threads(6, 40 * kMiB);
        EXPECT_GT(buffer_pool::pooled_bytes(), 100 * kMiB);
        EXPECT_LE(buffer_pool::pooled_bytes(), 384 * kMiB);
        // Idle threads give everything back once the idle period has passed, though still alive.
        buffer_pool::set_idle_milliseconds(50);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::size_t others = 0;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            others = buffer_pool::pooled_bytes();
        } while (others != 0 && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(others, 0u);
    }
    buffer_pool::set_idle_milliseconds(previous);
}

}  // namespace
}  // namespace velmora
