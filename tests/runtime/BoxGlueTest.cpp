// The module's exports driven directly, below the host interface's own checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "WidgetSandbox/runtime/box/qjsbox_testing.h"
#include "qjsbox.h"
#include "tests/runtime/BoxTestSupport.h"

namespace bw::boxtest {

namespace {

// Copies s with its terminating NUL into the box's memory and returns the offset; the caller frees
// the block. The host pointer is fetched after the allocation, because that may grow the memory.
uint32_t putText(qjsbox_box* box, Z_qjsbox_instance_t* module, const std::string& s) {
    uint32_t at = Z_qjsboxZ_box_alloc(module, static_cast<uint32_t>(s.size() + 1));
    size_t size = 0;
    uint8_t* memory = qjsbox_testing_memory(box, &size);
    std::memcpy(memory + at, s.c_str(), s.size() + 1);
    return at;
}

}  // namespace

TEST(BoxGlue, InitAnswersMinusOneOnceTheRuntimeExists) {
    auto box = newBox();
    Z_qjsbox_instance_t* module = qjsbox_testing_instance(box.get());
    // newBox() has already started the engine, so a direct init is turned away. The cast brings
    // the module's unsigned answer back to -1.
    EXPECT_EQ(static_cast<int32_t>(Z_qjsboxZ_box_init(module, 49152)), -1);
    EXPECT_EQ(static_cast<int32_t>(Z_qjsboxZ_box_init(module, 49152)), -1);
}

TEST(BoxGlue, CallRefusesNonFunctions) {
    auto box = newBox();
    Z_qjsbox_instance_t* module = qjsbox_testing_instance(box.get());
    qjsbox_value out;
    ASSERT_EQ(eval(box.get(), "var calls = 0; function f() { calls++; return arguments.length; }", &out), 0);

    // Eight (empty) arguments laid out as the host would: pointers, then lengths.
    uint32_t block = Z_qjsboxZ_box_alloc(module, 8 * 8 + 1);
    size_t size = 0;
    uint8_t* memory = qjsbox_testing_memory(box.get(), &size);
    // The block's 65 bytes hold eight 4-byte offsets at 0, eight 4-byte lengths at 32 and one NUL
    // at 64, which all eight offsets share.
    uint32_t empty = block + 64;
    memory[empty] = 0;
    for (uint32_t i = 0; i < 8; i++) {
        std::memcpy(memory + block + 4 * i, &empty, 4);
        std::memset(memory + block + 32 + 4 * i, 0, 4);
    }
    uint32_t name = putText(box.get(), module, "f");
    EXPECT_EQ(Z_qjsboxZ_box_call(module, 0, name, 8, block, block + 32), 0u);
    EXPECT_EQ(Z_qjsboxZ_box_result_number(module), 8);
    uint32_t missing = putText(box.get(), module, "calls");
    // calls exists but holds a number, so it is refused with 2; the counter read below is still 1,
    // from the call to f.
    EXPECT_EQ(Z_qjsboxZ_box_call(module, 0, missing, 0, block, block + 32), 2u);
    Z_qjsboxZ_box_free(module, block);
    Z_qjsboxZ_box_free(module, name);
    Z_qjsboxZ_box_free(module, missing);
    ASSERT_EQ(eval(box.get(), "calls", &out), 0);
    EXPECT_EQ(out.number, 1);
}

TEST(BoxGlue, ResultsStayUntilTheNextEntry) {
    auto box = newBox();
    Z_qjsbox_instance_t* module = qjsbox_testing_instance(box.get());
    uint32_t source = putText(box.get(), module, "'kept'");
    uint32_t file = putText(box.get(), module, "r.js");
    // The 6 counts the source with its quotes, while the result has the 4 characters between them.
    ASSERT_EQ(Z_qjsboxZ_box_eval(module, source, 6, file, 0), 0u);
    EXPECT_EQ(Z_qjsboxZ_box_result_kind(module), 1u);
    EXPECT_EQ(Z_qjsboxZ_box_result_len(module), 4u);
    EXPECT_EQ(Z_qjsboxZ_box_job_pending(module), 0u);  // not an entry: the result survives
    EXPECT_EQ(Z_qjsboxZ_box_result_kind(module), 1u);
    uint32_t fn = putText(box.get(), module, "nothing");
    // No global has this name, so the capture fails, yet entering the engine is enough to drop the
    // old result.
    EXPECT_EQ(Z_qjsboxZ_box_capture(module, fn), 0u);  // an entry: the result is cleared
    EXPECT_EQ(Z_qjsboxZ_box_result_kind(module), 0u);
    EXPECT_EQ(Z_qjsboxZ_box_result_len(module), 0u);
    EXPECT_EQ(Z_qjsboxZ_box_alloc(module, 0) != 0, true);
}

}  // namespace bw::boxtest
