// Faults end the process with one report line; deep engine paths end in RangeErrors on a thread with
// enough stack, and in the report (never a silent SIGSEGV) on one without.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "WidgetSandbox/runtime/box/qjsbox_testing.h"
#include "qjsbox.h"
#include "tests/runtime/BoxTestSupport.h"

namespace bw::boxtest {

namespace {

// Puts a backslash before each regular expression metacharacter, so the text matches itself:
// "(QuickJS" becomes "\(QuickJS", while ':' and '-' pass unchanged.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (std::strchr(".()[]{}*+?^$|\\", c)) out += '\\';
        out += c;
    }
    return out;
}

// The exact first line of the report, as a regular expression.
std::string reportLine(const std::string& fault, const std::string& tail = "") {
    // An empty tail drops the whole "; engine said: " part, so such a line matches only a report
    // in which the engine wrote nothing.
    std::string line = "widget-sandbox: QuickJS box fault: " + fault + " (QuickJS " + qjsbox_quickjs_commit() +
                       ", guard-pages)" + (tail.empty() ? "" : "; engine said: " + tail);
    // Only the line is escaped; the leading anchor and the newline stay outside, so text before
    // the report or extra text at the end of its line makes the match fail.
    return "^" + escaped(line) + "\n";
}

// Runs `inside` from within a host function of a fresh box, i.e. while the box is entered.
void insideHostCall(std::function<void(qjsbox_box*, Z_qjsbox_instance_t*)> inside) {
    // The hook lambda captures nothing and reaches this through `user`. It is declared before the
    // box, so it outlives it.
    struct State {
        qjsbox_box* box;
        std::function<void(qjsbox_box*, Z_qjsbox_instance_t*)> inside;
    } state{nullptr, std::move(inside)};
    qjsbox_hooks hooks{};
    hooks.user = &state;
    hooks.call = [](void* user, int32_t, int32_t, const qjsbox_value*, qjsbox_answer*) {
        auto* s = static_cast<State*>(user);
        s->inside(s->box, qjsbox_testing_instance(s->box));
    };
    auto box = newBox(nullptr, &hooks);
    // The hooks must exist before the box does, so the pointer is filled in afterwards, but before
    // the script calls h() and the hook reads it.
    state.box = box.get();
    qjsbox_register(box.get(), "h", 0, 0, 0);
    qjsbox_value out;
    eval(box.get(), "h()", &out);
}

// Copies `bytes` into the box's memory and fills entry `index` of the table at `vectors`: a 4-byte
// address, then a 4-byte length. Index 1 writes at vectors + 8 and vectors + 12. The caller must
// have allocated 8 bytes for each entry. The extra byte allocated keeps the request above zero for
// empty input and is not counted in the length.
uint32_t writeVector(qjsbox_box* box, Z_qjsbox_instance_t* module, uint32_t vectors, uint32_t index,
                     const std::string& bytes) {
    uint32_t at = Z_qjsboxZ_box_alloc(module, static_cast<uint32_t>(bytes.size() + 1));
    size_t size = 0;
    // Fetched after the allocation, so that it reflects any growth of the memory the allocation
    // caused.
    uint8_t* memory = qjsbox_testing_memory(box, &size);
    std::memcpy(memory + at, bytes.data(), bytes.size());
    uint32_t length = static_cast<uint32_t>(bytes.size());
    std::memcpy(memory + vectors + 8 * index, &at, 4);
    std::memcpy(memory + vectors + 8 * index + 4, &length, 4);
    return at;
}

// Nests 50000 arrays, so that stringifying them recurses deeply. The script's value is the error's
// name, or 'no error' if nothing was thrown.
const char* kDeepStringify =
    "let a = []; for (let i = 0; i < 50000; i++) a = [a];"
    "try { JSON.stringify(a); 'no error' } catch (e) { e.name }";

}  // namespace

// What the translated code does on a trap: an engine abort or a failed assertion is an unreachable
// instruction (wasi-libc's abort is one), which the translator routes to wasm_rt_trap.
TEST(BoxFaultDeathTest, TrapsAreReportedByKind) {
    // In this style the child process runs the test again from its start up to the death
    // statement, so the code before that must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        wasm_rt_trap_t code;
        const char* text;
    } traps[] = {
        {WASM_RT_TRAP_UNREACHABLE, "trap: unreachable code (the engine aborted)"},
        {WASM_RT_TRAP_OOB, "trap: out-of-bounds access in the box's memory or table"},
        {WASM_RT_TRAP_DIV_BY_ZERO, "trap: integer overflow, division by zero or invalid conversion"},
        {WASM_RT_TRAP_CALL_INDIRECT, "trap: invalid indirect call"},
        {WASM_RT_TRAP_EXHAUSTION, "trap: call stack exhausted"},
        {WASM_RT_TRAP_UNCAUGHT_EXCEPTION, "trap"},
    };
    for (const auto& t : traps) {
        // The bare "trap" of the last row cannot match a more specific report, since the pattern
        // requires " (QuickJS" straight after the fault text.
        EXPECT_DEATH(insideHostCall([&](qjsbox_box*, Z_qjsbox_instance_t*) { wasm_rt_trap(t.code); }),
                     reportLine(t.text))
            << t.text;
    }
}

TEST(BoxFaultDeathTest, ReportCarriesTheLastTwoHundredCharactersOfStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string letters;
    for (int i = 0; i < 300; i++) letters += static_cast<char>('a' + i % 26);
    // The engine writes 300 letters and then "x\ny", 303 characters in all. The last 200 start at
    // index 103: 197 letters and the three of the second vector, whose newline is expected as a
    // space, keeping the report on one line.
    std::string tail = letters.substr(103) + "x y";
    EXPECT_DEATH(insideHostCall([&](qjsbox_box* box, Z_qjsbox_instance_t* module) {
                     // Two 8-byte entries, then 4 bytes at vectors + 16 for the count of bytes
                     // written.
                     uint32_t vectors = Z_qjsboxZ_box_alloc(module, 16 + 4);
                     writeVector(box, module, vectors, 0, letters);
                     writeVector(box, module, vectors, 1, "x\ny");
                     Z_wasi_snapshot_preview1Z_fd_write(module->Z_wasi_snapshot_preview1_instance, 2, vectors, 2,
                                                        vectors + 16);
                     wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE);
                 }),
                 reportLine("trap: unreachable code (the engine aborted)", tail));
}

TEST(BoxFaultDeathTest, BadPointersFromTheBoxAreFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string line = reportLine("the engine passed the host a pointer or a length outside its memory");
    // A take that matches no pending answer.
    EXPECT_DEATH(insideHostCall([](qjsbox_box*, Z_qjsbox_instance_t* module) {
                     Z_hostZ_take(module->Z_host_instance, 0, 5);
                 }),
                 line);
    // A words buffer past the end of the memory.
    EXPECT_DEATH(insideHostCall([](qjsbox_box* box, Z_qjsbox_instance_t* module) {
                     size_t size = 0;
                     qjsbox_testing_memory(box, &size);
                     // The start lies inside the memory, eight bytes before its end, so checking
                     // the start alone would not catch this.
                     Z_hostZ_words(module->Z_host_instance, 0, 0, static_cast<uint32_t>(size - 8), 16, 0, 0);
                 }),
                 line);
    // 65 vectors to fd_write.
    EXPECT_DEATH(insideHostCall([](qjsbox_box*, Z_qjsbox_instance_t* module) {
                     // The table is allocated in full, 520 bytes and 4 for the count, so its own
                     // address is in range and the number of vectors is what is tested.
                     uint32_t vectors = Z_qjsboxZ_box_alloc(module, 65 * 8 + 4);
                     Z_wasi_snapshot_preview1Z_fd_write(module->Z_wasi_snapshot_preview1_instance, 1, vectors, 65,
                                                        vectors + 65 * 8);
                 }),
                 line);
}

TEST(BoxFaultDeathTest, HostStackExhaustionIsAFaultNotASilentCrash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The options and script also appear in DeepEnginePathsEndInRangeErrorsOnABoxThread; the
    // difference is this thread's 4 MiB stack, which runs out before the engine raises its
    // RangeError.
    EXPECT_DEATH(runOnThread(4 << 20,
                             [] {
                                 qjsbox_options options{64 << 20, 0x600000};
                                 auto box = newBox(&options);
                                 qjsbox_value out;
                                 eval(box.get(), kDeepStringify, &out);
                             }),
                 reportLine("trap: call stack exhausted"));
}

TEST(BoxStack, DeepEnginePathsEndInRangeErrorsOnABoxThread) {
    // These recurse in the serializer, the script parser, the JSON parser and plain calls. The "+
    // 1" after f's inner call keeps it from being a tail call, so frames pile up.
    const char* scripts[] = {
        kDeepStringify,
        "try { eval('['.repeat(50000) + ']'.repeat(50000)); 'no error' } catch (e) { e.name }",
        "try { JSON.parse('['.repeat(50000) + ']'.repeat(50000)); 'no error' } catch (e) { e.name }",
        "function f(n) { return f(n + 1) + 1; } try { f(0) } catch (e) { e.name }",
    };
    runOnThread(QJSBOX_HOST_STACK_BYTES, [&] {
        qjsbox_options options{64 << 20, 0x600000};
        auto box = newBox(&options);
        for (const char* script : scripts) {
            qjsbox_value out;
            // Each script catches its own error, so the evaluation itself succeeds and the name
            // arrives as its value.
            EXPECT_EQ(eval(box.get(), script, &out), 0) << script;
            EXPECT_EQ(text(out), "RangeError") << script;
            // The same box serves all the scripts, so it must still evaluate correctly after each
            // overflow.
            EXPECT_EQ(eval(box.get(), "1 + 1", &out), 0);
            EXPECT_EQ(out.number, 2);
        }
    });
}

TEST(BoxFaultDeathTest, FaultHookHearsTheFaultTextAfterTheReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The hook is set inside the death statement, so it is installed in the child process only.
    // The pattern wants its output directly after the report's newline, which fixes the order, and
    // shows that it gets the bare fault text without the prefix or the commit. Its brackets are
    // escaped by hand because reportLine escapes only its own line.
    EXPECT_DEATH(
        {
            qjsbox_set_fault_hook([](const char* text) { std::fprintf(stderr, "hook heard [%s]\n", text); });
            insideHostCall([](qjsbox_box*, Z_qjsbox_instance_t*) { wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE); });
        },
        reportLine("trap: unreachable code (the engine aborted)") + "hook heard \\[trap: unreachable code \\(the engine aborted\\)\\]");
}

}  // namespace bw::boxtest
