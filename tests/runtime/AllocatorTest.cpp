/*
 * Drives the heap through its public calls and judges it by the addresses returned, the header in
 * front of a block, the tracked bytes and block count, and the counters of FakeSystem. The fakes
 * are one static object, so the fixtures reset them before they create a heap. Requests up to 504
 * bytes get slots in 4 KiB chunks cut from 64 KiB mappings; larger ones become system blocks from
 * the memory functions. A 504-byte request takes a 512-byte slot, 7 to a chunk and 112 to a
 * mapping, which is why the chunk and mapping tests count in sevens. The last tests run the
 * JavaScript engine on this heap and on plain C library blocks.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "WidgetSandbox/runtime/box/qjs_heap.h"
#include "WidgetSandbox/runtime/box/qjs_heap_runtime.h"
#include "tests/runtime/AllocatorFakes.h"

// Huge requests that reach the C library must come back empty there too, as they do without ASan.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

using bw::test::classBySearch;
using bw::test::FakeSystem;
using bw::test::headerOf;

namespace {

// Rounds an address down to 4096, which gives the chunk of a class block because chunks lie on 4
// KiB boundaries within a mapping. For a system block the result means nothing.
uintptr_t chunkOf(const void* p) { return reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095}; }

// Gives a test a new heap on the fakes and proves at the end that releasing it returned what it
// took. Tests may leave class blocks live, since their mappings go with the heap.
class AllocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset has to come first: the fakes remember the first calloc after it as the heap
        // record, and creating the heap already counts one allocation.
        FakeSystem::reset();
        heap = qjs_heap_new(FakeSystem::functions(), nullptr, FakeSystem::os());
        ASSERT_NE(heap, nullptr);
    }
    void TearDown() override {
        // The counters balance only once the heap is gone, because the heap record and any kept
        // chunk or spare mapping are held until then.
        qjs_heap_release(heap);
        auto& s = FakeSystem::current();
        EXPECT_EQ(s.maps, s.unmaps);
        EXPECT_EQ(s.mallocs, s.frees);
    }
    // Allocates count blocks of n bytes and returns them in allocation order, so an index divided
    // by the chunk capacity tells the chunk when the class starts out empty. It uses EXPECT
    // because the ASSERT macros work only in functions that return void.
    std::vector<void*> take(size_t n, size_t count) {
        std::vector<void*> blocks;
        for (size_t i = 0; i < count; i++) {
            blocks.push_back(qjs_heap_malloc(heap, n));
            EXPECT_NE(blocks.back(), nullptr);
        }
        return blocks;
    }
    // Frees the half-open range from..to in index order, so give(b, 0, 7) frees b[0] to b[6]. The
    // vector keeps the stale pointers; a caller must not free that range again.
    void give(const std::vector<void*>& blocks, size_t from, size_t to) {
        for (size_t i = from; i < to; i++) qjs_heap_free(heap, blocks[i]);
    }
    qjs_heap* heap = nullptr;
};

// The indexes checked are the ends of three runs: 14 steps from 16 to 128, 8 steps to 256 and 8
// steps to 512, which average 8, 16 and 32 bytes. The closing 0 is what stops classBySearch.
TEST(AllocatorClasses, TableHasThirtyOneSizesEndedByZero) {
    EXPECT_EQ(qjs_heap_class_sizes[0], 16);
    EXPECT_EQ(qjs_heap_class_sizes[14], 128);
    EXPECT_EQ(qjs_heap_class_sizes[15], 144);
    EXPECT_EQ(qjs_heap_class_sizes[22], 256);
    EXPECT_EQ(qjs_heap_class_sizes[23], 288);
    EXPECT_EQ(qjs_heap_class_sizes[30], 512);
    EXPECT_EQ(qjs_heap_class_sizes[31], 0);
    for (int c = 1; c < 31; c++) EXPECT_LT(qjs_heap_class_sizes[c - 1], qjs_heap_class_sizes[c]);
}

// A class must hold the request rounded up to 8 plus the 8-byte header. So 1 needs 8 + 8 = 16,
// class 0; 504 needs 512, class 30; 505 needs 512 + 8 = 520, which no class holds, and becomes a
// system block.
TEST_F(AllocatorTest, EverySizeFromOneTo505GetsTheSmallestClassThatHoldsIt) {
    for (size_t n = 1; n <= 505; n++) {
        unsigned expected = classBySearch(n);
        ASSERT_EQ(qjs_heap_class_for(n), expected) << n;
        void* p = qjs_heap_malloc(heap, n);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << n;
        const qjs_heap_header* h = headerOf(p);
        EXPECT_EQ(h->class_index, expected) << n;
        if (expected == QJS_HEAP_SYSTEM_CLASS) {
            EXPECT_EQ(h->slot, QJS_HEAP_NO_SLOT);
            // A system block is as large as the C library made it, so only a lower bound can be
            // checked here, while a class block has an exact usable size.
            EXPECT_GE(qjs_heap_usable_size(heap, p), n);
        } else {
            EXPECT_NE(h->slot, QJS_HEAP_NO_SLOT);
            EXPECT_EQ(qjs_heap_usable_size(heap, p), qjs_heap_class_sizes[expected] - 8u) << n;
        }
        std::memset(p, 0xA5, n);
        qjs_heap_free(heap, p);
    }
    // The expectation is written out because classBySearch would wrap: SIZE_MAX + 7 is 6, rounds
    // down to 0 and adds up to 8, which fits class 0.
    EXPECT_EQ(qjs_heap_class_for(SIZE_MAX), QJS_HEAP_SYSTEM_CLASS);
}

TEST_F(AllocatorTest, NamedSizesGetTheirClasses) {
    struct Case {
        size_t n;
        unsigned blockSize;  // 0: system block
    };
    // The neighbouring pairs sit on both sides of a class edge: 8 fills a 16-byte block and 9
    // needs 24; 120 fills 128, while 121 needs 136 and lands in 144; 504 is the last size with a
    // class.
    for (Case c : {Case{1, 16}, {8, 16}, {9, 24}, {100, 112}, {120, 128}, {121, 144}, {504, 512}, {505, 0}}) {
        void* p = qjs_heap_malloc(heap, c.n);
        ASSERT_NE(p, nullptr);
        if (c.blockSize) {
            EXPECT_EQ(qjs_heap_class_sizes[headerOf(p)->class_index], c.blockSize) << c.n;
            EXPECT_EQ(qjs_heap_usable_size(heap, p), c.blockSize - 8u) << c.n;
        } else {
            EXPECT_EQ(headerOf(p)->class_index, QJS_HEAP_SYSTEM_CLASS);
        }
        qjs_heap_free(heap, p);
    }
}

// Neighbouring classes start their chunk headers 64 bytes apart (four cache sets), so the headers that every
// allocation touches do not evict one another from the first-level cache.
TEST_F(AllocatorTest, ChunkCapacitiesFollowTheBlockSizeAndTheHeadersOffset) {
    struct Case {
        size_t n;
        size_t capacity;
        size_t headerOffset;
    };
    // A capacity is the page less the header offset and the 48-byte header, divided by the block
    // size and rounded down. For 16 bytes, class 24: (4096 - 64 - 48) / 24 = 166. The offsets
    // listed equal the class index modulo 4, times 64: class 128 has index 14, so 2 * 64 = 128.
    for (Case c : {Case{8, 253, 0},
                   {16, 166, 64},
                   {24, 122, 128},
                   {32, 96, 192},
                   {120, 30, 128},
                   {248, 15, 128},
                   {504, 7, 128}}) {
        // One block more than the capacity is taken, so the test catches a chunk that holds too
        // many as well as one that holds too few.
        std::vector<void*> blocks = take(c.n, c.capacity + 1);
        for (size_t i = 1; i < c.capacity; i++) EXPECT_EQ(chunkOf(blocks[i]), chunkOf(blocks[0])) << c.n;
        EXPECT_NE(chunkOf(blocks[c.capacity]), chunkOf(blocks[0])) << c.n;
        // Slots follow the 48-byte chunk header, each block's header first.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[0]) - chunkOf(blocks[0]), c.headerOffset + 48u + 8u) << c.n;
        give(blocks, 0, blocks.size());
    }
}

TEST_F(AllocatorTest, AccountsClassBlocksAtTheirUsableSizeAndTheRecordFirst) {
    EXPECT_EQ(qjs_heap_block_count(heap), 1u);
    size_t start = qjs_heap_tracked_bytes(heap);
    // The record counts with its full usable size, without the 8 bytes that are taken off a block
    // for its header.
    EXPECT_EQ(start, malloc_usable_size(heap));
    void* a = qjs_heap_malloc(heap, 100);
    void* b = qjs_heap_mallocz(heap, 3);
    void* c = qjs_heap_malloc(heap, 1000);
    EXPECT_EQ(qjs_heap_block_count(heap), 4u);
    // The requests for 100 and 3 bytes land in classes 112 and 16 and count 104 and 8. The large
    // block is measured from its header, where the C library's block begins, and the header is
    // then subtracted.
    EXPECT_EQ(qjs_heap_tracked_bytes(heap),
              start + 104 + 8 + (malloc_usable_size(const_cast<qjs_heap_header*>(headerOf(c))) - 8));
    qjs_heap_free(heap, c);
    qjs_heap_free(heap, b);
    qjs_heap_free(heap, a);
    // Freeing null is accepted and changes neither the block count nor the tracked bytes.
    qjs_heap_free(heap, nullptr);
    EXPECT_EQ(qjs_heap_block_count(heap), 1u);
    EXPECT_EQ(qjs_heap_tracked_bytes(heap), start);
}

TEST_F(AllocatorTest, ZeroedRequestsClearTheRequestedBytes) {
    void* dirty = qjs_heap_malloc(heap, 40);
    std::memset(dirty, 0xFF, 40);
    qjs_heap_free(heap, dirty);
    auto* p = static_cast<unsigned char*>(qjs_heap_calloc(heap, 5, 8));
    // 5 * 8 is again 40 bytes, so the request has the same class and takes the slot filled with
    // 0xFF above. Without that reuse the zeros below could come from fresh pages and prove
    // nothing.
    ASSERT_EQ(p, dirty);  // the slot just freed
    for (int i = 0; i < 40; i++) EXPECT_EQ(p[i], 0) << i;
    auto* big = static_cast<unsigned char*>(qjs_heap_calloc(heap, 100, 10));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(headerOf(big)->class_index, QJS_HEAP_SYSTEM_CLASS);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(big[i], 0) << i;
    qjs_heap_free(heap, big);
    qjs_heap_free(heap, p);
}

// Fixes the record at 990 tracked bytes under a limit of 1000, so that requests can be placed
// exactly on either side of the limit whatever size the C library gives the record.
class AllocatorLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeSystem::reset();
        // This must stand between the reset, which would clear it, and the creation of the heap,
        // which counts the record.
        FakeSystem::current().recordUsable = 990;
        heap = qjs_heap_new(FakeSystem::functions(), nullptr, FakeSystem::os());
        ASSERT_NE(heap, nullptr);
        ASSERT_EQ(qjs_heap_tracked_bytes(heap), 990u);
        qjs_heap_set_limit(heap, 1000);
    }
    void TearDown() override { qjs_heap_release(heap); }
    // Checks that the heap is back to just its record, so a refused request left no trace and a
    // granted one was given back in full.
    void expectUnchanged() {
        EXPECT_EQ(qjs_heap_tracked_bytes(heap), 990u);
        EXPECT_EQ(qjs_heap_block_count(heap), 1u);
    }
    qjs_heap* heap = nullptr;
};

// A request passes only while tracked plus requested bytes stay below the limit: 990 + 10 = 1000
// is refused, 990 + 9 = 999 passes. The calloc is judged by its product, 2 * 5, and reallocating
// null is judged like a malloc.
TEST_F(AllocatorLimitTest, RefusesTheRequestThatReachesTheLimit) {
    EXPECT_EQ(qjs_heap_malloc(heap, 10), nullptr);
    EXPECT_EQ(qjs_heap_calloc(heap, 2, 5), nullptr);
    EXPECT_EQ(qjs_heap_realloc(heap, nullptr, 10), nullptr);
    expectUnchanged();
    void* p = qjs_heap_malloc(heap, 9);
    ASSERT_NE(p, nullptr);
    // The limit is compared with the requested bytes, but the usable size is what gets counted, so
    // the total may end above it: 990 + 16 = 1006 under a limit of 1000.
    EXPECT_EQ(qjs_heap_tracked_bytes(heap), 990u + 16u);  // class 24
    qjs_heap_free(heap, p);
    expectUnchanged();
}

TEST_F(AllocatorLimitTest, ReallocationCountsOnlyTheGrowth) {
    qjs_heap_set_limit(heap, 1100);
    auto* p = static_cast<char*>(qjs_heap_malloc(heap, 50));  // class 64, 56 tracked
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "kept", 5);
    // 990 + 56 - 56 + n must stay below 1100.
    EXPECT_EQ(qjs_heap_realloc(heap, p, 110), nullptr);
    EXPECT_EQ(qjs_heap_tracked_bytes(heap), 990u + 56u);
    // A refused reallocation leaves the old block valid, with its contents, so the caller still
    // owns p.
    EXPECT_STREQ(p, "kept");
    p = static_cast<char*>(qjs_heap_realloc(heap, p, 109));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "kept");
    // 109 rounds up to 112 and needs a block of 120, so 112 bytes are tracked and the total is
    // 1102.
    EXPECT_EQ(qjs_heap_tracked_bytes(heap), 990u + 112u);
    qjs_heap_free(heap, p);
    expectUnchanged();
}

TEST_F(AllocatorLimitTest, ALimitBelowTheTrackedBytesRefusesEverythingAndZeroMeansNone) {
    // With 990 bytes tracked, a check written as limit minus tracked would wrap in unsigned
    // arithmetic and let the request through; it has to be refused.
    qjs_heap_set_limit(heap, 500);
    EXPECT_EQ(qjs_heap_malloc(heap, 1), nullptr);
    expectUnchanged();
    qjs_heap_set_limit(heap, 0);
    void* p = qjs_heap_malloc(heap, 1 << 20);
    ASSERT_NE(p, nullptr);
    qjs_heap_free(heap, p);
    expectUnchanged();
}

TEST_F(AllocatorLimitTest, ZeroAndHugeRequestsAreRefusedWithoutWrapping) {
    qjs_heap_set_limit(heap, 0);
    void* block = qjs_heap_malloc(heap, 24);
    // 600 bytes make a system block, so the loop below tries reallocation from both kinds of
    // block.
    void* system = qjs_heap_malloc(heap, 600);
    ASSERT_NE(block, nullptr);
    ASSERT_NE(system, nullptr);
    std::memset(block, 7, 24);
    const size_t tracked = qjs_heap_tracked_bytes(heap);
    const size_t count = qjs_heap_block_count(heap);
    // Each of these passes a naive limit test through wrap-around, or wraps the header addition.
    const size_t nearTop[] = {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 7, SIZE_MAX - 8, SIZE_MAX - tracked,
                              SIZE_MAX - tracked + 1};
    for (size_t n : nearTop) {
        EXPECT_EQ(qjs_heap_malloc(heap, n), nullptr) << n;
        EXPECT_EQ(qjs_heap_realloc(heap, nullptr, n), nullptr) << n;
        EXPECT_EQ(qjs_heap_calloc(heap, 1, n), nullptr) << n;
        EXPECT_EQ(qjs_heap_realloc(heap, block, n), nullptr) << n;
        EXPECT_EQ(qjs_heap_realloc(heap, system, n), nullptr) << n;
    }
    // The products of these three calls wrap to 0, 1 and 0. An unchecked multiplication would see
    // a tiny request and return a block far smaller than the caller asked for.
    EXPECT_EQ(qjs_heap_calloc(heap, 2, SIZE_MAX / 2 + 1), nullptr);
    EXPECT_EQ(qjs_heap_calloc(heap, SIZE_MAX, SIZE_MAX), nullptr);
    EXPECT_EQ(qjs_heap_calloc(heap, SIZE_MAX / 8 + 1, 8), nullptr);
    // Zero bytes give null from malloc and from a reallocation of null; the shared zero-size block
    // is handed out only through qjs_heap_block.
    EXPECT_EQ(qjs_heap_malloc(heap, 0), nullptr);
    EXPECT_EQ(qjs_heap_realloc(heap, nullptr, 0), nullptr);
    EXPECT_EQ(qjs_heap_tracked_bytes(heap), tracked);
    EXPECT_EQ(qjs_heap_block_count(heap), count);
    for (int i = 0; i < 24; i++) ASSERT_EQ(static_cast<unsigned char*>(block)[i], 7);
    // Reallocating to 0 bytes frees.
    EXPECT_EQ(qjs_heap_realloc(heap, block, 0), nullptr);
    EXPECT_EQ(qjs_heap_block_count(heap), count - 1);
    qjs_heap_free(heap, system);
    expectUnchanged();
}

// 20 bytes round up to 24 and take a 32-byte block with 24 usable. A new size of 24 still fits,
// and a new size of 1 stays too, so address and tracked bytes do not change.
TEST_F(AllocatorTest, ReallocWithinTheClassKeepsTheAddress) {
    void* p = qjs_heap_malloc(heap, 20);
    ASSERT_EQ(qjs_heap_class_sizes[headerOf(p)->class_index], 32);
    size_t tracked = qjs_heap_tracked_bytes(heap);
    EXPECT_EQ(qjs_heap_realloc(heap, p, 24), p);
    EXPECT_EQ(qjs_heap_realloc(heap, p, 1), p);  // never shrinks into a smaller class
    EXPECT_EQ(qjs_heap_tracked_bytes(heap), tracked);
    qjs_heap_free(heap, p);
}

TEST_F(AllocatorTest, ReallocMovingOutOfTheClassCarriesUsableAndEngineBytes) {
    struct Case {
        size_t from, to;
        unsigned toClass;  // 255: system block
    };
    // The targets cover a neighbouring class (25 needs 32 + 8 = 40, class 3), the largest class,
    // and system blocks reached from a small and from a large class.
    for (Case c : {Case{20, 25, 3}, {20, 504, 30}, {20, 505, 255}, {300, 4000, 255}}) {
        auto* p = static_cast<unsigned char*>(qjs_heap_malloc(heap, c.from));
        ASSERT_NE(p, nullptr);
        size_t usable = qjs_heap_usable_size(heap, p);
        // The pattern fills the usable size rather than the requested one, because callers may use
        // all of it: 24 bytes for a request of 20. A move that copied only the requested bytes
        // would lose the last 4.
        for (size_t i = 0; i < usable; i++) p[i] = static_cast<unsigned char>(i + 1);
        auto* h = const_cast<qjs_heap_header*>(headerOf(p));
        // These two header fields belong to the engine, so a move has to carry them to the new
        // header, while class and slot there must describe the new block.
        h->engine_flags = 0x5A;
        h->engine_ref_count = -123456;
        size_t count = qjs_heap_block_count(heap);
        size_t tracked = qjs_heap_tracked_bytes(heap);

        auto* q = static_cast<unsigned char*>(qjs_heap_realloc(heap, p, c.to));
        ASSERT_NE(q, nullptr);
        ASSERT_NE(q, p);
        const qjs_heap_header* nh = headerOf(q);
        EXPECT_EQ(nh->class_index, c.toClass) << c.to;
        EXPECT_EQ(nh->engine_flags, 0x5A);
        EXPECT_EQ(nh->engine_ref_count, -123456);
        for (size_t i = 0; i < usable; i++) ASSERT_EQ(q[i], static_cast<unsigned char>(i + 1)) << i;
        EXPECT_EQ(qjs_heap_block_count(heap), count);
        // A move replaces one block by another: the count stays and the tracked bytes change by
        // the difference of the usable sizes, for 20 to 25 bytes by 32 - 24 = 8.
        EXPECT_EQ(qjs_heap_tracked_bytes(heap), tracked - usable + qjs_heap_usable_size(heap, q));
        // The old slot went back to its chunk: the next block of that class takes it.
        void* again = qjs_heap_malloc(heap, c.from);
        EXPECT_EQ(again, p);
        qjs_heap_free(heap, again);
        qjs_heap_free(heap, q);
    }
}

TEST_F(AllocatorTest, SystemBlocksStaySystemBlocksWhenResized) {
    auto* p = static_cast<char*>(qjs_heap_malloc(heap, 700));
    std::strcpy(p, "system");
    size_t count = qjs_heap_block_count(heap);
    // 100 bytes would fit a class, but a system block is resized in place of being moved into a
    // chunk. The text takes 7 bytes and so survives each of these sizes.
    for (size_t n : {5000u, 100u, 506u}) {
        p = static_cast<char*>(qjs_heap_realloc(heap, p, n));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(headerOf(p)->class_index, QJS_HEAP_SYSTEM_CLASS);
        EXPECT_EQ(headerOf(p)->slot, QJS_HEAP_NO_SLOT);
        EXPECT_STREQ(p, "system");
        EXPECT_EQ(qjs_heap_block_count(heap), count);
    }
    qjs_heap_free(heap, p);
    EXPECT_EQ(qjs_heap_block_count(heap), 1u);
    EXPECT_EQ(qjs_heap_tracked_bytes(heap), malloc_usable_size(heap));
}

TEST_F(AllocatorTest, TheZeroSizeBlockIsSharedAndGrowsIntoARealBlock) {
    void* z = qjs_heap_block(heap, 0, 0);
    // The third argument makes no difference for a zero size: both calls return the same address.
    EXPECT_EQ(qjs_heap_block(heap, 0, 1), z);
    EXPECT_EQ(headerOf(z)->slot, QJS_HEAP_NO_SLOT);
    EXPECT_EQ(qjs_heap_usable_size(heap, z), 0u);
    EXPECT_EQ(qjs_heap_usable_size(heap, nullptr), 0u);
    // Both totals are read while the zero-size block is held. Growing it leaves the count as it
    // is, since the new block takes over its place, but adds its full 32 bytes, because a usable
    // size of 0 had been counted.
    size_t count = qjs_heap_block_count(heap);
    size_t tracked = qjs_heap_tracked_bytes(heap);
    void* p = qjs_heap_realloc(heap, z, 30);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, z);
    EXPECT_EQ(qjs_heap_block_count(heap), count);
    EXPECT_EQ(qjs_heap_tracked_bytes(heap), tracked + 32);  // class 40
    EXPECT_EQ(qjs_heap_block(heap, 0, 0), z);  // still there
    qjs_heap_free(heap, p);
}

TEST_F(AllocatorTest, AnEmptiedChunkIsReleasedUnlessItIsTheLastAvailable) {
    std::vector<void*> b = take(504, 14);  // chunks 0 and 1, both full
    ASSERT_NE(chunkOf(b[0]), chunkOf(b[7]));
    // This free has to precede the next line. Without it chunk 0 would be the only chunk with a
    // free slot when it empties, and would be kept instead of released.
    qjs_heap_free(heap, b[13]);  // chunk 1 becomes available
    give(b, 0, 7);               // chunk 0 empties while chunk 1 is available: released
    auto& s = FakeSystem::current();
    ASSERT_EQ(s.freed.size(), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.freed[0].first), chunkOf(b[0]));
    EXPECT_EQ(s.freed[0].second, 4096u);
    give(b, 7, 13);  // chunk 1 empties as the only available chunk: kept
    EXPECT_EQ(s.freed.size(), 1u);
    void* p = qjs_heap_malloc(heap, 500);
    EXPECT_EQ(chunkOf(p), chunkOf(b[7]));
    // Both chunks came from the same 64 KiB mapping, and the kept chunk serves the last request
    // without a further one.
    EXPECT_EQ(s.maps, 1);
    qjs_heap_free(heap, p);
}

TEST_F(AllocatorTest, NewChunksPreferPagesThatWereNeverGivenBack) {
    auto& s = FakeSystem::current();
    std::vector<void*> b = take(504, 28);  // chunks 0..3 of one mapping
    uintptr_t base = chunkOf(b[0]);
    // Chunk 3 gets a free slot so that chunk 1 is not the last available one when it empties and
    // is therefore released.
    qjs_heap_free(heap, b[21]);  // keep chunk 3 available
    give(b, 7, 14);              // chunk 1 released, its page advised
    ASSERT_EQ(s.freed.size(), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.freed[0].first), base + 4096);
    // With chunk 3 full again, no chunk has a free slot and the next request must open a new one.
    // The pointer is stored back into b so that the final give frees the live block.
    b[21] = qjs_heap_malloc(heap, 504);  // refills chunk 3
    std::vector<void*> more = take(504, 12 * 7);  // chunks 4..15, not the advised chunk 1
    EXPECT_EQ(chunkOf(more[0]), base + 4 * 4096);
    EXPECT_EQ(chunkOf(more.back()), base + 15 * 4096);
    EXPECT_TRUE(s.reused.empty());
    void* last = qjs_heap_malloc(heap, 504);  // only the advised chunk is left
    EXPECT_EQ(chunkOf(last), base + 4096);
    // Taking an advised page back into use has to be announced, once and for that page; the
    // never-used chunks before it needed no such call.
    ASSERT_EQ(s.reused.size(), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.reused[0].first), base + 4096);
    EXPECT_EQ(s.maps, 1);
    qjs_heap_free(heap, last);
    give(more, 0, more.size());
    // b[7] to b[13] were freed when chunk 1 was released, so the two ranges leave them out.
    give(b, 0, 7);
    give(b, 14, 28);
}

TEST_F(AllocatorTest, RetainedChunksWaitUntilTrimmedAndGoBackInRuns) {
    auto& s = FakeSystem::current();
    qjs_heap_retain_chunks(heap, 4);
    // 16 chunks of 7 blocks fill the mapping, so there are no unused chunks and later requests can
    // be met only from what was freed.
    std::vector<void*> b = take(504, 16 * 7);  // one full mapping
    const uintptr_t base = chunkOf(b[0]);
    // Chunk 0 stays as the last available one; chunks 1-6 wait as they are: more than 4, but no more
    // than the heap held.
    give(b, 0, 7 * 7);
    EXPECT_TRUE(s.freed.empty());
    std::vector<void*> again = take(504, 2 * 7);  // chunk 0 fills, then a waiting chunk, with no advice
    EXPECT_EQ(chunkOf(again[7]), base + 4096);
    EXPECT_TRUE(s.reused.empty());
    // The waiting chunks lie next to one another, so their pages are given back as one range of 5
    // * 4096 = 20480 bytes.
    qjs_heap_trim(heap);  // chunks 2-6, in one call
    ASSERT_EQ(s.freed.size(), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.freed[0].first), base + 2 * 4096);
    EXPECT_EQ(s.freed[0].second, 5 * 4096u);
    give(again, 0, again.size());
    give(b, 7 * 7, b.size());
    qjs_heap_trim(heap);  // all but the last available chunk's page
    // heldBytes replays the recorded calls and counts the mapped pages that are not advised away;
    // at most the page of the kept chunk may remain.
    EXPECT_LE(s.heldBytes(), 4096u);
    EXPECT_EQ(s.maps, 1);
}

// A page size the system reports and the number of advice calls expected from it while one 64 KiB
// mapping empties.
struct PageCase {
    long pageSize;
    size_t advisedPerMapping;  // advice calls while a mapping empties; 0: no page advice
};

// GoogleTest finds this overload through the type of its argument and uses it to name the
// parameter in failure messages.
void PrintTo(const PageCase& c, std::ostream* os) { *os << "page size " << c.pageSize; }

class AllocatorPagesTest : public ::testing::TestWithParam<PageCase> {
protected:
    void SetUp() override {
        FakeSystem::reset();
        // Set after the reset, which would restore 4096, and before the heap is created, so the
        // heap never meets the default page size.
        FakeSystem::current().pageSize = GetParam().pageSize;
        heap = qjs_heap_new(FakeSystem::functions(), nullptr, FakeSystem::os());
        ASSERT_NE(heap, nullptr);
    }
    void TearDown() override {
        qjs_heap_release(heap);
        auto& s = FakeSystem::current();
        EXPECT_EQ(s.maps, s.unmaps);
        EXPECT_EQ(s.mallocs, s.frees);
    }
    qjs_heap* heap = nullptr;
};

// Adds up the sizes of the calls whose start lies in the 65536 bytes from base. Only the start is
// tested, so a range running past the mapping would count in full.
size_t advisedBytesWithin(const std::vector<std::pair<void*, size_t>>& calls, uintptr_t base) {
    size_t total = 0;
    for (auto [page, size] : calls) {
        auto p = reinterpret_cast<uintptr_t>(page);
        if (p >= base && p < base + 65536) total += size;
    }
    return total;
}

TEST_P(AllocatorPagesTest, AnEmptiedMappingBecomesTheAdvisedSpareAndASecondIsUnmapped) {
    auto& s = FakeSystem::current();
    const bool advice = GetParam().advisedPerMapping != 0;
    std::vector<void*> b;
    // 33 chunks of 7 blocks fill two mappings of 16 chunks and open a third with one chunk.
    for (int i = 0; i < 33 * 7; i++) b.push_back(qjs_heap_malloc(heap, 504));
    ASSERT_EQ(s.maps, 3);
    uintptr_t first = chunkOf(b[0]);
    ASSERT_EQ(chunkOf(b[15 * 7]), first + 15 * 4096);
    qjs_heap_free(heap, b[32 * 7]);  // the third mapping's chunk stays available

    // The first mapping to empty is kept as a spare. Its pages are advised away in pieces of the
    // page size, so the number of calls varies with the parameter but the total is 65536 bytes
    // whenever advice is given.
    for (int i = 0; i < 16 * 7; i++) qjs_heap_free(heap, b[i]);
    EXPECT_EQ(s.unmaps, 0);
    EXPECT_EQ(s.freed.size(), GetParam().advisedPerMapping);
    EXPECT_EQ(advisedBytesWithin(s.freed, first), advice ? 65536u : 0u);

    s.freed.clear();
    for (int i = 16 * 7; i < 32 * 7; i++) qjs_heap_free(heap, b[i]);
    EXPECT_EQ(s.unmaps, 1);  // a spare already exists

    // The spare comes back before anything is mapped again, once the third mapping is full.
    std::vector<void*> refill;
    // One block refills the slot freed in the third mapping and 15 * 7 fill its other chunks. The
    // next request then finds no room in a live mapping.
    for (int i = 0; i < 1 + 15 * 7; i++) refill.push_back(qjs_heap_malloc(heap, 504));
    EXPECT_EQ(chunkOf(refill.back()), chunkOf(b[32 * 7]) + 15 * 4096);
    EXPECT_TRUE(s.reused.empty());
    void* next = qjs_heap_malloc(heap, 504);
    EXPECT_EQ(s.maps, 3);
    EXPECT_EQ(chunkOf(next), first);
    // Only the part that the new chunk needs is taken back, so a single call is expected, and none
    // if the pages were never advised away.
    ASSERT_EQ(s.reused.size(), advice ? 1u : 0u);
    if (advice) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s.reused[0].first), first);
    }
    qjs_heap_free(heap, next);
    for (void* p : refill) qjs_heap_free(heap, p);
    // Starts one past b[32 * 7], which was freed before the mappings were emptied.
    for (int i = 32 * 7 + 1; i < 33 * 7; i++) qjs_heap_free(heap, b[i]);
}

// Advice calls number 65536 divided by the page size: 16, 4 and 1. There are none for 12288, which
// is not a power of two, or for 131072, which is larger than a mapping, and a reported size of 0
// is handled like 4096. The lambda builds names such as page4096, since GoogleTest needs a
// distinct name for each case.
INSTANTIATE_TEST_SUITE_P(PageSizes, AllocatorPagesTest,
                         ::testing::Values(PageCase{4096, 16}, PageCase{16384, 4}, PageCase{65536, 1},
                                           PageCase{12288, 0}, PageCase{131072, 0}, PageCase{0, 16}),
                         [](const auto& info) { return "page" + std::to_string(info.param.pageSize); });

TEST_F(AllocatorTest, AFailedMappingOrRecordFailsTheRequestAndLeavesNothing) {
    auto& s = FakeSystem::current();
    size_t tracked = qjs_heap_tracked_bytes(heap);
    s.failMap = true;
    EXPECT_EQ(qjs_heap_malloc(heap, 10), nullptr);
    s.failMap = false;
    s.failMalloc = true;
    // Here the mapping succeeds and the allocation of its record fails, so the heap has to undo
    // the mapping. The counters below show one map and one unmap; the earlier failed attempt
    // counted as neither.
    EXPECT_EQ(qjs_heap_malloc(heap, 10), nullptr);  // the mapping record cannot be had
    EXPECT_EQ(s.maps, 1);
    EXPECT_EQ(s.unmaps, 1);
    EXPECT_EQ(qjs_heap_malloc(heap, 1000), nullptr);
    EXPECT_EQ(qjs_heap_block_count(heap), 1u);
    EXPECT_EQ(qjs_heap_tracked_bytes(heap), tracked);
    s.failMalloc = false;
    void* p = qjs_heap_malloc(heap, 10);
    ASSERT_NE(p, nullptr);
    // A failed move leaves the old block as it was.
    s.failMalloc = true;
    s.failMap = true;
    EXPECT_EQ(qjs_heap_realloc(heap, p, 2000), nullptr);
    s.failMalloc = false;
    s.failMap = false;
    // 10 bytes sit in a block of 24 with 16 usable, and the failed move changed nothing about it.
    EXPECT_EQ(qjs_heap_usable_size(heap, p), 16u);
    qjs_heap_free(heap, p);
    EXPECT_EQ(qjs_heap_tracked_bytes(heap), tracked);
}

TEST_F(AllocatorTest, ReleaseDropsLiveBlocksWithTheirMappings) {
    // The returned vectors are dropped on purpose. At 504 bytes alone, 600 blocks need 86 chunks
    // and so 6 mappings. All four sizes have a class, so no system block is left behind.
    for (size_t n : {8u, 100u, 300u, 504u}) take(n, 600);  // several mappings, left allocated
    EXPECT_GT(FakeSystem::current().maps, 2);
    // TearDown checks that every mapping is unmapped and every record freed.
}

// The whole life of the heap lies inside the death statement and so in the child process; the
// fakes of the parent are not touched. 4000 bytes make a system block, whose size comes from the
// usable function. Raising its answer by 1 MiB after the allocation makes the free subtract more
// than was added.
TEST(AllocatorDeathTest, UnderflowEndsTheProcessOnStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            FakeSystem::reset();
            qjs_heap* heap = qjs_heap_new(FakeSystem::functions(), nullptr, FakeSystem::os());
            void* p = qjs_heap_malloc(heap, 4000);
            FakeSystem::current().usableBonus = 1 << 20;  // the block now claims more than is tracked
            qjs_heap_free(heap, p);
        },
        "js_free_rt: malloc_size underflow: freeing [0-9]+ but only [0-9]+ tracked\n");
}

// A zero count or size stops the process on an assertion, unlike a malloc of 0, which returns
// null. Each death happens in a child process, so the parent's heap is intact for the next check
// and for its release.
TEST(AllocatorDeathTest, CallocOfZeroEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qjs_heap* heap = qjs_heap_new(nullptr, nullptr, nullptr);
    EXPECT_DEATH(qjs_heap_calloc(heap, 0, 8), "count != 0 && size != 0");
    EXPECT_DEATH(qjs_heap_calloc(heap, 8, 0), "count != 0 && size != 0");
    EXPECT_DEATH(qjs_heap_mallocz(heap, 0), "count != 0 && size != 0");
    qjs_heap_release(heap);
}

// Null arguments select the built-in functions, so this test runs on real mappings and the real
// page size instead of the fakes.
TEST(AllocatorDefaults, RealMappingsPageSizeAndUsableSize) {
    const qjs_heap_os* os = qjs_heap_default_os();
    long page = os->page_size();
    EXPECT_GE(page, 4096);
    EXPECT_EQ(os->page_size(), page);
    qjs_heap* heap = qjs_heap_new(nullptr, nullptr, nullptr);
    std::vector<void*> blocks;
    // The sizes run from 1 to 700 and repeat, so class blocks and, from 505 up, system blocks are
    // mixed.
    for (int i = 0; i < 5000; i++) blocks.push_back(qjs_heap_malloc(heap, 1 + i % 700));
    for (size_t i = 0; i < blocks.size(); i++) {
        // The default function gets only the block and no heap, and must still agree with the
        // heap's own answer for both kinds of block.
        EXPECT_EQ(qjs_heap_default_usable_size(blocks[i]), qjs_heap_usable_size(heap, blocks[i]));
        std::memset(blocks[i], 1, 1 + i % 700);
    }
    // Freeing every second block first leaves holes across the chunks, and the second pass then
    // empties them, so chunks and mappings go through partly filled states.
    for (size_t i = 0; i < blocks.size(); i += 2) qjs_heap_free(heap, blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2) qjs_heap_free(heap, blocks[i]);
    EXPECT_EQ(qjs_heap_block_count(heap), 1u);
    qjs_heap_release(heap);
}

TEST(AllocatorRuntime, TheEngineRunsOnItsHeapAndReleasesItWithTheRuntime) {
    // The second round shows that a new runtime and heap can be set up after the first were
    // released.
    for (int round = 0; round < 2; round++) {
        JSRuntime* rt = qjs_heap_new_runtime();
        ASSERT_NE(rt, nullptr);
        JSContext* ctx = JS_NewContext(rt);
        ASSERT_NE(ctx, nullptr);
        const char* churn =
            "let keep = [];"
            "for (let i = 0; i < 20000; i++) { const o = {i, s: 'x' + i, l: [i, i * 2]};"
            "  if (i % 7 === 0) keep.push(o); }"
            "keep.map(o => o.l[1]).reduce((a, b) => a + b, 0) + ':' + 'ab'.repeat(3000).length";
        JSValue v = JS_Eval(ctx, churn, std::strlen(churn), "<churn>", JS_EVAL_TYPE_GLOBAL);
        ASSERT_FALSE(JS_IsException(v));
        const char* text = JS_ToCString(ctx, v);
        // The kept i are the multiples of 7 up to 19999 = 7 * 2857. Twice their sum is 7 * 2857 *
        // 2858 = 57157142, and 3000 copies of two letters give 6000.
        EXPECT_STREQ(text, "57157142:6000");
        JS_FreeCString(ctx, text);
        JS_FreeValue(ctx, v);

        // One string of 6000000 characters is already larger than the 4 MiB allowed, so the script
        // must fail with an exception and not end the process.
        JS_SetMemoryLimit(rt, 4 << 20);
        const char* hog = "let big = []; for (let i = 0; i < 3; i++) big.push('ab'.repeat(3000000));";
        v = JS_Eval(ctx, hog, std::strlen(hog), "<hog>", JS_EVAL_TYPE_GLOBAL);
        ASSERT_TRUE(JS_IsException(v));
        // The limit is lifted before the exception is read, because turning it into text allocates
        // as well.
        JS_SetMemoryLimit(rt, 0);
        JSValue e = JS_GetException(ctx);
        text = JS_ToCString(ctx, e);
        EXPECT_STREQ(text, "InternalError: out of memory");
        JS_FreeCString(ctx, text);
        JS_FreeValue(ctx, e);
        JS_FreeContext(ctx);
        JS_FreeRuntime(rt);  // the heap goes with the runtime record: leak checkers see nothing left
    }
}

TEST(AllocatorRuntime, TheEnginesBlocksLiveInTheMappingsAndGoBackWhenFreed) {
    FakeSystem::reset();
    qjs_heap* heap = nullptr;
    // The heap handed out through the last argument belongs to the runtime: it is used for
    // trimming here and goes away in JS_FreeRuntime, so it is not released separately.
    JSRuntime* rt = qjs_heap_new_runtime_with_os(FakeSystem::os(), &heap);
    ASSERT_NE(rt, nullptr);
    JSContext* ctx = JS_NewContext(rt);
    ASSERT_NE(ctx, nullptr);
    auto run = [&](const char* source) {
        JSValue v = JS_Eval(ctx, source, std::strlen(source), "<run>", JS_EVAL_TYPE_GLOBAL);
        EXPECT_FALSE(JS_IsException(v)) << source;
        JS_FreeValue(ctx, v);
    };
    // Collecting first keeps garbage from the context's setup out of the baseline.
    JS_RunGC(rt);
    const auto& system = FakeSystem::current();
    // The values are doubles so that a later difference below the baseline becomes negative
    // instead of wrapping.
    const double before = static_cast<double>(system.heldBytes());
    // Small objects, strings and arrays, every one a class block in a mapping of the heap.
    run("globalThis.big = []; for (let i = 0; i < 100000; i++) big.push({i, s: 'k' + i, l: [i]});");
    const double grown = static_cast<double>(system.heldBytes()) - before;
    // 8e6 bytes over 100000 rounds is 80 bytes for an object with its string and array, a low
    // bound that shows the growth went through the mappings.
    EXPECT_GT(grown, 8e6);

    run("big = null;");
    // The order matters: the reference is dropped, the collector frees what is still unreachable,
    // and only then can the trim give back the emptied chunks.
    JS_RunGC(rt);
    // The heap keeps what emptied for the next burst, until its owner trims after collecting.
    qjs_heap_trim(heap);
    const double kept = static_cast<double>(system.heldBytes()) - before;
    RecordProperty("grown_bytes", static_cast<int>(grown));
    RecordProperty("kept_bytes", static_cast<int>(kept));
    // Pages that the context's surviving blocks share with the structure, and the spare, may stay.
    EXPECT_LT(kept, grown * 0.05) << grown << " bytes grown, " << kept << " kept after freeing";

    JS_FreeContext(ctx);
    JS_FreeRuntime(rt);
    EXPECT_EQ(FakeSystem::current().maps, FakeSystem::current().unmaps);
}

// The C library's blocks, each with room for the 8-byte header the engine keeps in front of it, marked
// as the engine's allocator marks a block of no size class (slot 0xFFFF, class 255).
namespace libc_blocks {
constexpr size_t kHeader = 8;
// Turns the start of a C library block into the pointer the engine sees. Null passes through, so a
// failed allocation stays null. Only the first three header bytes are written: slot and class are
// all ones, which reads the same in either byte order.
void* user(void* p) {
    if (!p) return nullptr;
    const uint8_t noClass[3] = {0xFF, 0xFF, 0xFF};
    std::memcpy(p, noClass, sizeof noClass);
    return static_cast<char*>(p) + kHeader;
}
// The inverse of user for a non-null block: steps back over the header to the address that free
// and realloc must be given.
void* base(const void* p) { return const_cast<char*>(static_cast<const char*>(p)) - kHeader; }
void* allocate(void*, size_t n) { return user(std::malloc(n + kHeader)); }
void* allocateZeroed(void*, size_t n) { return user(std::calloc(1, n + kHeader)); }
void release(void*, void* p) {
    if (p) std::free(base(p));
}
// realloc copies the header along with the contents, so the engine's bytes in it survive a move.
// user then writes the same three marks again and steps past the header.
void* resize(void*, void* p, size_t n) { return user(std::realloc(base(p), n + kHeader)); }
// The header's 8 bytes are subtracted so that the engine is told only what it may write; null
// answers 0.
size_t usable(void*, const void* p) { return p ? malloc_usable_size(base(p)) - kHeader : 0; }
}  // namespace libc_blocks

// A partial set of block functions would have the engine call a missing one on some later block,
// so the runtime is refused; with none or all five it runs. Every subset of the five.
TEST(AllocatorRuntime, BlockFunctionsComeAllOrNone) {
    // Each of the five bits decides whether one block function is set, so the 32 masks are all the
    // subsets, with 0 for none and 31 for all five.
    for (unsigned mask = 0; mask < 32; mask++) {
        JSMallocFunctions mf{};
        // The five general functions are set in each round, so that only the block functions can
        // decide whether the runtime is accepted.
        mf.js_calloc = [](void*, size_t count, size_t size) { return std::calloc(count, size); };
        mf.js_malloc = [](void*, size_t size) { return std::malloc(size); };
        mf.js_free = [](void*, void* p) { std::free(p); };
        mf.js_realloc = [](void*, void* p, size_t size) { return std::realloc(p, size); };
        mf.js_malloc_usable_size = [](const void* p) { return malloc_usable_size(const_cast<void*>(p)); };
        if (mask & 1) mf.js_block_malloc = libc_blocks::allocate;
        if (mask & 2) mf.js_block_calloc = libc_blocks::allocateZeroed;
        if (mask & 4) mf.js_block_free = libc_blocks::release;
        if (mask & 8) mf.js_block_realloc = libc_blocks::resize;
        if (mask & 16) mf.js_block_usable_size = libc_blocks::usable;
        JSRuntime* rt = JS_NewRuntime2(&mf, nullptr);
        ASSERT_EQ(rt != nullptr, mask == 0 || mask == 31) << "block functions " << mask;
        // A refused runtime leaves nothing to free, and the script below runs only for the two
        // accepted masks.
        if (!rt) continue;
        JSContext* ctx = JS_NewContext(rt);
        ASSERT_NE(ctx, nullptr);
        const char* source = "let a = []; for (let i = 0; i < 5000; i++) a.push({i, s: 'k' + i}); a.at(-1).s";
        JSValue v = JS_Eval(ctx, source, std::strlen(source), "<blocks>", JS_EVAL_TYPE_GLOBAL);
        ASSERT_FALSE(JS_IsException(v)) << "block functions " << mask;
        const char* text = JS_ToCString(ctx, v);
        // The loop ends at i = 4999, so the last element's string is k4999, read back after
        // thousands of blocks went through the functions under test.
        EXPECT_STREQ(text, "k4999");
        JS_FreeCString(ctx, text);
        JS_FreeValue(ctx, v);
        JS_FreeContext(ctx);
        JS_FreeRuntime(rt);
    }
}

}  // namespace
