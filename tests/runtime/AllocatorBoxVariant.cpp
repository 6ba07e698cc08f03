// The heap as the box build compiles it: chunks are blocks of the memory functions and every block
// counts its header. Built natively here; linked without the native variant.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "WidgetSandbox/runtime/box/qjs_heap.h"
#include "tests/runtime/AllocatorFakes.h"

using bw::test::classBySearch;
using bw::test::FakeSystem;
using bw::test::headerOf;

namespace {

constexpr size_t chunkHeader = 4 * sizeof(void*) + 8;  // 24 bytes on wasm32

TEST(AllocatorBoxVariant, CountsWholeBlocksWhenUsableSizesAreUnknown) {
    qjs_heap* heap = qjs_heap_new(nullptr, nullptr, nullptr);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(qjs_heap_block_count(heap), 1u);
    EXPECT_EQ(qjs_heap_tracked_bytes(heap), 8u);  // the record
    void* small = qjs_heap_malloc(heap, 100);
    void* large = qjs_heap_malloc(heap, 1000);
    EXPECT_EQ(qjs_heap_tracked_bytes(heap), 8u + 112u + 8u);
    EXPECT_EQ(qjs_heap_usable_size(heap, small), 104u);
    EXPECT_EQ(qjs_heap_usable_size(heap, large), 0u);
    void* z = qjs_heap_block(heap, 0, 0);
    EXPECT_EQ(qjs_heap_usable_size(heap, z), 0u);
    void* grown = qjs_heap_realloc(heap, z, 10);  // the zero-size block counted 8
    EXPECT_EQ(qjs_heap_tracked_bytes(heap), 8u + 112u + 8u - 8u + 24u);
    qjs_heap_free(heap, large);
    qjs_heap_free(heap, small);
    qjs_heap_free(heap, grown);
    EXPECT_EQ(qjs_heap_tracked_bytes(heap), 8u - 8u);
    qjs_heap_release(heap);
}

TEST(AllocatorBoxVariant, LimitAppliesToWholeBlocks) {
    qjs_heap* heap = qjs_heap_new(nullptr, nullptr, nullptr);
    qjs_heap_set_limit(heap, 8 + 16 + 10);  // 8 + 16 tracked after one class-16 block
    void* a = qjs_heap_malloc(heap, 8);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(qjs_heap_malloc(heap, 10), nullptr);
    void* b = qjs_heap_malloc(heap, 9);
    EXPECT_NE(b, nullptr);
    qjs_heap_free(heap, b);
    qjs_heap_free(heap, a);
    qjs_heap_release(heap);
}

TEST(AllocatorBoxVariant, ChunksComeFromTheMemoryFunctionsAndGoBackAtOnce) {
    FakeSystem::reset();
    auto& s = FakeSystem::current();
    qjs_heap* heap = qjs_heap_new(FakeSystem::functions(), nullptr, nullptr);
    const size_t capacity = (4096 - chunkHeader) / 512;
    std::vector<void*> b;
    for (size_t i = 0; i < 2 * capacity; i++) b.push_back(qjs_heap_malloc(heap, 504));
    EXPECT_EQ(s.mallocs, 1 + 2);  // the record, two chunks
    EXPECT_EQ(qjs_heap_class_for(504), classBySearch(504));
    // Slots sit right after the chunk header.
    EXPECT_EQ(static_cast<char*>(b[1]) - static_cast<char*>(b[0]), 512);
    qjs_heap_free(heap, b.back());  // the second chunk becomes available
    for (size_t i = 0; i < capacity; i++) qjs_heap_free(heap, b[i]);
    EXPECT_EQ(s.frees, 1);
    for (size_t i = capacity; i + 1 < b.size(); i++) qjs_heap_free(heap, b[i]);
    EXPECT_EQ(s.frees, 1);  // the last available chunk stays

    auto* p = static_cast<unsigned char*>(qjs_heap_malloc(heap, 20));
    auto* h = const_cast<qjs_heap_header*>(headerOf(p));
    h->engine_flags = 3;
    h->engine_ref_count = 42;
    std::memcpy(p, "0123456789abcdefghijklm", 24);
    auto* q = static_cast<unsigned char*>(qjs_heap_realloc(heap, p, 25));
    ASSERT_NE(q, p);
    EXPECT_EQ(headerOf(q)->engine_flags, 3);
    EXPECT_EQ(headerOf(q)->engine_ref_count, 42);
    EXPECT_EQ(std::memcmp(q, "0123456789abcdefghijklm", 24), 0);
    qjs_heap_release(heap);  // live blocks go with their chunks
    EXPECT_EQ(s.mallocs, s.frees);
}

TEST(AllocatorBoxVariantDeathTest, UnderflowTrapsAfterTheMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qjs_heap* heap = qjs_heap_new(nullptr, nullptr, nullptr);
    qjs_heap_free(heap, qjs_heap_malloc(heap, 600));
    void* p = qjs_heap_malloc(heap, 100);
    EXPECT_DEATH(
        {
            qjs_heap_free(heap, p);
            qjs_heap_free(heap, p);  // tracked is 8, the block counts 112
        },
        "js_free_rt: malloc_size underflow: freeing 112 but only 8 tracked\n");
    qjs_heap_free(heap, p);
    qjs_heap_release(heap);
}

}  // namespace
