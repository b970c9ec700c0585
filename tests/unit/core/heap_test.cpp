// Its own program: the limit holds only when it is set before a second thread allocates.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/heap.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator has no such heaps
#else
constexpr bool kOwnAllocator = false;
#endif

// The heaps the C library has made so far, as its own report counts them.
int heapCount() {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) return -1;
    malloc_info(0, f);
    std::fclose(f);
    std::string xml(buf, len);
    std::free(buf);
    int n = 0;
    for (size_t at = 0; (at = xml.find("<heap nr=", at)) != std::string::npos; ++at) ++n;
    return n;
}

TEST(HeapArenas, ThreadsThatAllocateTogetherShareTheLimitedHeaps) {
    if (kOwnAllocator) GTEST_SKIP() << "sanitizer build";
    zl::limitHeapArenas();
    ASSERT_EQ(heapCount(), 1) << "a heap beyond the main one existed before the limit";
    // Each thread allocates while all the others hold their blocks: without the limit every
    // one of them gets a heap of its own.
    constexpr int kThreads = 16;
    std::latch allocated(kThreads), release(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            std::vector<void*> blocks;
            for (size_t size : {24, 200, 4000, 70000}) blocks.push_back(std::malloc(size));
            allocated.count_down();
            release.wait();
            for (void* b : blocks) std::free(b);
        });
    allocated.wait();
    int during = heapCount();
    release.count_down();
    for (auto& t : threads) t.join();
    EXPECT_GE(during, 1);
    EXPECT_LE(during, zl::kHeapArenas);
    EXPECT_LE(heapCount(), zl::kHeapArenas);
}

}  // namespace
