// Proves that a sanitizer build of the core tests catches what it is there to catch.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
TEST(SanitizerCanary, PlantedHeapOverflowIsCaught) {
    EXPECT_DEATH(
        {
            std::vector<int> values(4);
            volatile int* p = values.data();
            p[4] = 1;
        },
        "heap-buffer-overflow");
}
#endif

#if defined(__SANITIZE_THREAD__)
TEST(SanitizerCanary, PlantedDataRaceIsCaught) {
    EXPECT_DEATH(
        {
            int shared = 0;
            std::thread writer([&] { shared = 1; });
            shared = 2;
            writer.join();
        },
        "data race");
}
#endif
