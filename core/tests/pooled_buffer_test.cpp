#include "base/pooled_buffer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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

TEST(RunBlocks, AFittingBlockComesBackOnAnyThreadAndTheRestGoesWhenNoneFitsOrIdle) {
    const std::uint32_t previous = buffer_pool::set_idle_milliseconds(60'000);
    using buffer_pool::give_run_block;
    using buffer_pool::run_block_bytes;
    using buffer_pool::take_run_block;
    {
        // A run's block comes back to the next run of the same size, on another thread too.
        const auto block = take_run_block(100 * kMiB);
        ASSERT_NE(block.data, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data) % 64, 0u);
        EXPECT_GE(block.capacity, 100 * kMiB);
        give_run_block(block);
        EXPECT_EQ(run_block_bytes(), block.capacity);
        buffer_pool::RunBlock again;
        std::thread([&] { again = take_run_block(99 * kMiB); }).join();
        EXPECT_EQ(again.data, block.data);
        EXPECT_EQ(run_block_bytes(), 0u);
        // A request of less than half a kept block does not take it, and frees it: the runs have
        // changed, and a kept block that serves none of them would only add to the peak.
        give_run_block(again);
        const auto small = take_run_block(40 * kMiB);
        EXPECT_NE(small.data, block.data);
        EXPECT_EQ(run_block_bytes(), 0u);
        give_run_block(small);
    }
    {
        // At most eight blocks are kept, the latest ones.
        std::vector<buffer_pool::RunBlock> many;
        for (int i = 0; i < 12; ++i) many.push_back(take_run_block(8 * kMiB));
        for (const auto& block : many) give_run_block(block);
        EXPECT_EQ(run_block_bytes(), 8 * many.back().capacity);
        const auto latest = take_run_block(8 * kMiB);
        bool among_latest = false;
        for (std::size_t i = 4; i < many.size(); ++i) among_latest |= latest.data == many[i].data;
        EXPECT_TRUE(among_latest);
        give_run_block(latest);
    }
    // Blocks no run takes back within the idle period go back to the system.
    buffer_pool::set_idle_milliseconds(50);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (run_block_bytes() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(run_block_bytes(), 0u);
    buffer_pool::set_idle_milliseconds(previous);
}

}  // namespace
}  // namespace velmora
