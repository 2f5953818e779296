// Fault injection for the engine's heap. The test executable is linked with
// --wrap for calloc, malloc, realloc and free (tests/robustness/CMakeLists.txt),
// so every C-heap call the engine's objects make passes through the counters
// below, and the next allocation can be made to fail. The engine itself is
// unchanged: the wrap exists only in this executable.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "support/engine_harness.h"
#include "support/vectors.h"
#include "zelk/mpadec.h"

extern "C" {
void* __real_calloc(size_t count, size_t size);
void* __real_malloc(size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);
}

namespace {

// Counted only while armed, so gtest's own allocations stay out of the figures.
struct HeapLog {
    bool counting = false;
    bool failNext = false;
    int allocations = 0;  // calls of calloc, malloc and realloc, failed ones included
    int failed = 0;
    int frees = 0;
    std::size_t lastSize = 0;
    void* lastBlock = nullptr;
    void* lastFreed = nullptr;
};
HeapLog heap;

// True when this allocation is to fail.
bool allocationFails(std::size_t size)
{
    if (!heap.counting) return false;
    ++heap.allocations;
    heap.lastSize = size;
    heap.lastBlock = nullptr;
    if (!heap.failNext) return false;
    heap.failNext = false;
    ++heap.failed;
    return true;
}

void* noteBlock(void* block)
{
    if (heap.counting) heap.lastBlock = block;
    return block;
}

}  // namespace

extern "C" {
void* __wrap_calloc(size_t count, size_t size)
{
    return allocationFails(count * size) ? nullptr : noteBlock(__real_calloc(count, size));
}
void* __wrap_malloc(size_t size) { return allocationFails(size) ? nullptr : noteBlock(__real_malloc(size)); }
void* __wrap_realloc(void* block, size_t size)
{
    return allocationFails(size) ? nullptr : noteBlock(__real_realloc(block, size));
}
void __wrap_free(void* block)
{
    if (heap.counting && block != nullptr) {
        ++heap.frees;
        heap.lastFreed = block;
    }
    __real_free(block);
}
}

class HeapFaults : public ::testing::Test {
protected:
    void SetUp() override { heap = HeapLog{}; }
    void TearDown() override { heap.counting = false; }
};

TEST_F(HeapFaults, FailedCreationReturnsNullAndAllocatesNothingElse)
{
    heap.counting = true;
    heap.failNext = true;
    DecoderInstance* d = MpaDec_create();
    heap.counting = false;
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(heap.failed, 1);
    EXPECT_EQ(heap.allocations, 1) << "creation tried more than its one block";
    EXPECT_EQ(heap.frees, 0);
    EXPECT_EQ(heap.lastSize, MpaDec_instanceSize());
    // The failure leaves nothing behind: the next creation works normally.
    d = MpaDec_create();
    ASSERT_NE(d, nullptr);
    MpaDec_slots(d)->destroy(d);
}

// One block per instance, returned by destroy; a whole stream's decoding
// touches the heap not at all.
TEST_F(HeapFaults, OneBlockPerInstanceAndNoneWhileDecoding)
{
    heap.counting = true;
    DecoderInstance* d = MpaDec_create();
    heap.counting = false;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(heap.allocations, 1);
    EXPECT_EQ(heap.lastSize, MpaDec_instanceSize());
    // The instance lies within that block, at its first 64-byte boundary.
    void* const block = heap.lastBlock;
    const auto offset = reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(block);
    EXPECT_LT(offset, 64u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 64, 0u);
    heap = HeapLog{};
    heap.counting = true;
    MpaDec_slots(d)->destroy(d);
    heap.counting = false;
    EXPECT_EQ(heap.frees, 1);
    EXPECT_EQ(heap.lastFreed, block);

    ZELK_LOAD_VECTOR_OR_SKIP(stream, "iso/l3-sin1k0db.bit");
    zelk::test::Engine e(4608);
    ASSERT_NE(e.d, nullptr);
    // The harness keeps its PCM in a std::vector. Where libstdc++ is linked
    // statically (MinGW), operator new's malloc passes through the wrap too, so
    // the vector gets its room first: a frame of at least 96 bytes (32 kbit/s
    // at 48 kHz) yields at most 4608 bytes of PCM.
    e.pcm.reserve((stream.size() / 96 + 1) * 4608);
    heap = HeapLog{};
    heap.counting = true;
    EXPECT_TRUE(e.feed(stream, 1000));
    heap.counting = false;
    EXPECT_GT(e.stats.framesDecoded, 0u);
    EXPECT_EQ(heap.allocations, 0);
    EXPECT_EQ(heap.frees, 0);
}
