/*
 * Drives real boxes through the host interface and checks return codes, result kinds, limits and
 * memory. Most tests make a box with newBox(), evaluate a short script and read the value left in
 * out. Where a script has to call the host, a Recorder stands behind the hooks: the script's
 * arguments go into its fields, and its answer function supplies what the script gets back. A
 * Recorder is declared before its box, so that it is still alive when the box is freed. The last
 * tests look at the process instead: resident pages, stack bounds and address space.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "WidgetSandbox/runtime/box/qjsbox_host.h"
#include "WidgetSandbox/runtime/box/qjsbox_testing.h"
#include "qjsbox.h"
#include "tests/runtime/BoxTestSupport.h"

namespace bw::boxtest {

namespace {

// The unit of linear memory, 64 KiB. It is not the system's page size, which resident() asks
// sysconf for.
constexpr size_t kPage = 65536;

// What a call hook saw, and what it answers.
struct Recorder {
    // Not owned, and set only by tests that need the box inside a hook. It can't be set earlier,
    // since the hooks are needed to make the box.
    qjsbox_box* box = nullptr;
    // Copies of the value structs only. Their text is a pointer, so the bytes are copied into
    // texts while the hook is still running.
    std::vector<qjsbox_value> args;
    std::vector<std::string> texts;
    // May be empty; the hook then leaves the answer untouched and the script receives undefined.
    std::function<void(Recorder&, qjsbox_answer*)> answer;
    int calls = 0;
    int words = 0;
    int ops = 0;
    double wordsNumber = 0;
    // Shared by the words and ops hooks, as is opText, so both hold what the latest of either call
    // brought.
    size_t byteLength = 0;
    std::string opText;

    // Lambdas without captures convert to plain function pointers, so the Recorder's address
    // travels as user. The Recorder must therefore neither move nor die while a box holds these
    // hooks.
    qjsbox_hooks hooks() {
        qjsbox_hooks h{};
        h.user = this;
        h.call = [](void* user, int32_t, int32_t count, const qjsbox_value* values, qjsbox_answer* answer) {
            auto* self = static_cast<Recorder*>(user);
            self->calls++;
            self->args.assign(values, values + count);
            self->texts.clear();
            for (int32_t i = 0; i < count; i++) self->texts.push_back(text(values[i]));
            if (self->answer) self->answer(*self, answer);
        };
        h.words = [](void* user, int32_t, double number, const void*, size_t length, const char* t, size_t tl) {
            auto* self = static_cast<Recorder*>(user);
            self->words++;
            self->wordsNumber = number;
            self->byteLength = length;
            self->opText.assign(t, tl);
        };
        h.ops = [](void* user, int32_t, const void*, size_t length, const char* t, size_t tl) {
            auto* self = static_cast<Recorder*>(user);
            self->ops++;
            self->byteLength = length;
            self->opText.assign(t, tl);
        };
        return h;
    }
};

// The VmSize line gives its figure in kB after some blanks; stoul skips the blanks and stops at
// the unit. Without such a line the result is 0.
size_t virtualMemoryKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
    return 0;
}

// Whether every page of the box's memory in [at, at + length) is resident.
bool resident(qjsbox_box* box, size_t at, size_t length) {
    // mincore fills one byte per system page, so the count is rounded up: with 4096-byte pages,
    // 4097 bytes need 2 entries. The start address must lie on a page boundary, otherwise mincore
    // fails and the answer is false.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((length + page - 1) / page);
    if (mincore(qjsbox_testing_memory(box, nullptr) + at, length, pages.data()) != 0) return false;
    return std::all_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
}

// Where the box host should put this thread's stack guard: its reserve above the stack's end as the thread's
// attributes give it.
uintptr_t expectedStackLimit() {
    // Asks about the calling thread, so this must run on the thread being checked. The address
    // from pthread_attr_getstack is the lowest one of the stack, hence the reserve is added. A
    // failed query gives 0.
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    return reinterpret_cast<uintptr_t>(low) + 256 * 1024;
}

}  // namespace

TEST(BoxHost, DefaultOptionsAndPageArithmetic) {
    auto box = newBox();
    // For a box made without options: 20 pages are 1.25 MiB to start with, and 160 pages allow
    // growth to 10 MiB.
    EXPECT_EQ(qjsbox_linear_memory_bytes(box.get()), 20 * kPage);
    EXPECT_EQ(qjsbox_linear_memory_limit_bytes(box.get()), 160 * kPage);

    // The limit is rounded up to whole pages, held to 4096 pages, and 32 pages of headroom are
    // added. So 65537 bytes become 2 + 32 = 34 pages, 4 GiB becomes 4096 + 32 = 4128, and 0 leaves
    // the headroom alone.
    struct {
        uint64_t limit;
        size_t pages;
    } limits[] = {{1, 33}, {65536, 33}, {65537, 34}, {4ULL << 30, 4128}, {~0ULL, 4128}, {0, 32}};
    for (const auto& c : limits) {
        qjsbox_set_memory_limit(box.get(), c.limit);
        EXPECT_EQ(qjsbox_linear_memory_limit_bytes(box.get()), c.pages * kPage) << c.limit;
    }

    // An eighth of the request, kept between 32768 and 786432 bytes. 0x80000 is 524288, which
    // gives 65536; 0 is lifted to the lower bound, and 0x600008 would give 786433 but is cut to
    // the upper one.
    struct {
        uint64_t maxStack;
        size_t bytes;
    } stacks[] = {{0, 32768}, {0x40000, 32768}, {0x80000, 65536}, {0x600000, 786432}, {0x600008, 786432},
                  {~0ULL, 786432}};
    for (const auto& c : stacks) EXPECT_EQ(qjsbox_js_stack_bytes(c.maxStack), c.bytes) << c.maxStack;

    // Fixes the kind of build these tests run against: another memory mode or an unoptimized
    // module fails here.
    EXPECT_STREQ(qjsbox_build_mode(), "guard-pages");
    EXPECT_TRUE(qjsbox_build_optimized());
}

TEST(BoxHost, MemoryLimitEndsInOutOfMemoryAndTheBoxStaysUsable) {
    // A limit of 1 MiB, so the endless loop below soon runs out.
    qjsbox_options options{1 << 20, 0};
    auto box = newBox(&options);
    qjsbox_value out;
    // Every array stays reachable through a, so garbage collection can't make room and the loop
    // has to end in the error.
    EXPECT_EQ(eval(box.get(), "let a = []; for (;;) a.push(new Array(1000).fill(1));", &out), 1);
    EXPECT_EQ(text(out).rfind("InternalError: out of memory", 0), 0u) << text(out);
    EXPECT_EQ(out.kind, 4u);  // the engine's own out-of-memory error
    // The same words thrown by a script are an ordinary exception.
    EXPECT_EQ(eval(box.get(), "throw new InternalError('out of memory')", &out), 1);
    EXPECT_EQ(out.kind, 1u);
    // The global a outlives the failed evaluation. Setting it to null lets go of the arrays, and
    // the same box can then compute again.
    EXPECT_EQ(eval(box.get(), "a = null; 6 * 7", &out), 0);
    EXPECT_EQ(out.number, 42);

    // A limit of 0 keeps the memory within its 2 MiB of headroom, with no engine limit of its own.
    qjsbox_set_memory_limit(box.get(), 0);
    EXPECT_EQ(qjsbox_linear_memory_limit_bytes(box.get()), 32 * kPage);
    // 4 MiB can't fit into 2 MiB of linear memory, so the allocation fails as an exception, not as
    // a crash.
    EXPECT_EQ(eval(box.get(), "new ArrayBuffer(4 << 20).byteLength", &out), 1);
}

TEST(BoxHost, ResultKindsAndCodes) {
    auto box = newBox();
    // Code 0 means the script finished and 1 that it threw. Kind 1 is text, 2 a number, and 0
    // covers whatever is neither, such as true, null or an object. A thrown value arrives as text,
    // so throw 5 gives kind 1 with "5".
    struct {
        const char* source;
        int32_t code;
        uint32_t kind;
        std::string text;
        double number;
    } cases[] = {
        {"2 + 3", 0, 2, "", 5},
        {"'a' + 'b'", 0, 1, "ab", 0},
        {"'x\\0y'", 0, 1, std::string("x\0y", 3), 0},
        {"({})", 0, 0, "", 0},
        {"true", 0, 0, "", 0},
        {"null", 0, 0, "", 0},
        {"throw 5", 1, 1, "5", 0},
        {"throw {}", 1, 1, "{}", 0},
    };
    for (const auto& c : cases) {
        qjsbox_value out;
        EXPECT_EQ(eval(box.get(), c.source, &out), c.code) << c.source;
        EXPECT_EQ(out.kind, c.kind) << c.source;
        // Only the field that belongs to the kind is compared; the other carries no meaning for
        // this result.
        if (c.kind == 1) {
            EXPECT_EQ(text(out), c.text) << c.source;
        }
        if (c.kind == 2) {
            EXPECT_EQ(out.number, c.number) << c.source;
        }
    }

    qjsbox_value out;
    // Called directly, because the eval() helper passes 0 where a module needs other flags.
    EXPECT_EQ(qjsbox_eval(box.get(), "export const x = 1;", 19, "m.js", 0x101, &out), 0);
    EXPECT_EQ(out.kind, 0u);  // a module evaluation yields a promise
    EXPECT_EQ(eval(box.get(), "throw new TypeError('t')", &out), 1);
    // The newline in the prefix shows that more text follows the message line.
    EXPECT_EQ(text(out).rfind("TypeError: t\n", 0), 0u) << text(out);
}

TEST(BoxHost, CallCodesAndArguments) {
    const char* eight[8] = {"1", "2", "3", "4", "5", "6", "7", "8"};
    size_t lengths[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    qjsbox_value out;
    // Without a box the answer is 3, whatever the name and arguments are.
    EXPECT_EQ(qjsbox_call(nullptr, 0, "f", 8, eight, lengths, &out), 3);

    auto box = newBox();
    ASSERT_EQ(eval(box.get(), "function f(...a) { return a.length + ':' + a.join('|'); }", &out), 0);
    // The middle of the second argument is a NUL, so only the explicit length 3 carries it whole.
    // The joined result is 7 bytes: "2:x|" and then the three of "a\0b".
    const char* args[2] = {"x", "a\0b"};
    size_t argLengths[2] = {1, 3};
    EXPECT_EQ(qjsbox_call(box.get(), 0, "f", 2, args, argLengths, &out), 0);
    EXPECT_EQ(text(out), std::string("2:x|a\0b", 7));
    // An unknown name and a null name both answer 2. With a count of 0 the argument arrays may be
    // null.
    EXPECT_EQ(qjsbox_call(box.get(), 0, "nothing", 0, nullptr, nullptr, &out), 2);
    EXPECT_EQ(qjsbox_call(box.get(), 0, nullptr, 0, nullptr, nullptr, &out), 2);
}

TEST(BoxHost, CapturesHoldSixteenSlotsAndReuseTheLowest) {
    auto box = newBox();
    qjsbox_value out;
    ASSERT_EQ(eval(box.get(), "for (let i = 0; i < 17; i++) globalThis['f' + i] = () => i; var n = 3;", &out), 0);
    // Slots are numbered from 1 to 16, which leaves 0 free to mean that nothing was captured.
    for (int i = 0; i < 16; i++) EXPECT_EQ(qjsbox_capture(box.get(), ("f" + std::to_string(i)).c_str()), i + 1);
    EXPECT_EQ(qjsbox_capture(box.get(), "f16"), 0);
    EXPECT_EQ(qjsbox_capture(box.get(), "n"), 0);
    // 0 and 17 lie outside the slots and are ignored. Slot 5 is released before slot 3, yet 3 is
    // handed out first below: the lowest free slot wins, not the one that has been free longest.
    qjsbox_release(box.get(), 0);
    qjsbox_release(box.get(), 17);
    qjsbox_release(box.get(), 5);
    qjsbox_release(box.get(), 3);
    EXPECT_EQ(qjsbox_capture(box.get(), "f16"), 3);
    EXPECT_EQ(qjsbox_capture(box.get(), "f16"), 5);
}

TEST(BoxHost, HostFunctionsSeeEightArgumentsAndAnswerEveryKind) {
    Recorder rec;
    qjsbox_hooks hooks = rec.hooks();
    auto box = newBox(nullptr, &hooks);
    rec.box = box.get();
    // The third argument picks the hook: 0 reaches call, as here, while 1 reaches words and 2
    // reaches ops in a later test.
    ASSERT_TRUE(qjsbox_register(box.get(), "h", 0, 7, 2));
    qjsbox_value out;
    // Ten arguments are passed and the last two are dropped. Neither true nor null is text or a
    // number, so both arrive as kind 0.
    ASSERT_EQ(eval(box.get(), "h('a\\0b', 2.5, true, null, 5, 6, 7, 8, 9, 10)", &out), 0);
    ASSERT_EQ(rec.args.size(), 8u);
    EXPECT_EQ(rec.texts[0], std::string("a\0b", 3));
    EXPECT_EQ(rec.args[1].kind, 2u);
    EXPECT_EQ(rec.args[1].number, 2.5);
    EXPECT_EQ(rec.args[2].kind, 0u);
    EXPECT_EQ(rec.args[3].kind, 0u);
    EXPECT_EQ(rec.args[7].number, 8);

    struct {
        std::function<void(Recorder&, qjsbox_answer*)> answer;
        std::string expected;
    } answers[] = {
        {nullptr, "undefined"},
        {[](Recorder&, qjsbox_answer* a) { qjsbox_return_null(a); }, "null"},
        {[](Recorder&, qjsbox_answer* a) { qjsbox_return_number(a, -0.5); }, "number:-0.5"},
        {[](Recorder&, qjsbox_answer* a) { qjsbox_return_number(a, NAN); }, "number:NaN"},
        {[](Recorder&, qjsbox_answer* a) { qjsbox_return_string(a, "p\0q", 3); }, "string:3"},
        {[](Recorder&, qjsbox_answer* a) { qjsbox_return_bytes(a, "\x01\x02", 2); }, "bytes:2"},
        {[](Recorder&, qjsbox_answer* a) { qjsbox_return_bytes(a, "", 0); }, "bytes:0"},
        // Around the size of the box's buffer for answers: longer ones are taken in a second step.
        {[](Recorder&, qjsbox_answer* a) { qjsbox_return_string(a, std::string(256, 's').data(), 256); }, "string:256"},
        {[](Recorder&, qjsbox_answer* a) { qjsbox_return_string(a, std::string(257, 's').data(), 257); }, "string:257"},
        {[](Recorder&, qjsbox_answer* a) { qjsbox_return_bytes(a, std::string(5000, 'b').data(), 5000); }, "bytes:5000"},
        // The last answer counts, even when a long one was pending.
        {[](Recorder&, qjsbox_answer* a) {
             // 300 bytes exceed the 256-byte buffer, so this answer is still waiting for its
             // second step when the short one replaces it.
             qjsbox_return_string(a, std::string(300, 's').data(), 300);
             qjsbox_return_string(a, "ab", 2);
         },
         "string:2"},
        {[](Recorder&, qjsbox_answer* a) {
             // The reverse order: a short answer that would fit at once gives way to a long one.
             qjsbox_return_string(a, "ab", 2);
             qjsbox_return_bytes(a, std::string(300, 'b').data(), 300);
         },
         "bytes:300"},
    };
    // Turns whatever h() returned into a tagged text, so that one string comparison covers every
    // kind. Strings and buffers show their length only.
    const char* describe =
        "(v => v === undefined ? 'undefined' : v === null ? 'null' : typeof v === 'number' ? 'number:' + v :"
        " typeof v === 'string' ? 'string:' + v.length : v instanceof ArrayBuffer ? 'bytes:' + v.byteLength : '?')(h())";
    for (auto& a : answers) {
        // The hook looks up rec.answer at each call, so the rows can share one box and one
        // registration.
        rec.answer = a.answer;
        ASSERT_EQ(eval(box.get(), describe, &out), 0);
        EXPECT_EQ(text(out), a.expected);
    }
}

TEST(BoxHost, ReturnStringRefusesWhatCannotCrossTheBox) {
    // Zeroed and used without a box, so the test itself owns the buffer that the first answer
    // allocates and frees it at the end.
    qjsbox_answer answer{};
    const char bytes[] = "abc";
    qjsbox_return_string(&answer, bytes, 3);
    // Answers number their kinds differently from values: a string is 2 here, whereas 2 in a
    // qjsbox_value is a number.
    EXPECT_EQ(answer.kind, 2u);
    EXPECT_EQ(answer.length, 3u);
    // 0x10200000 bytes are 4128 pages, the largest limit a box can have, so a text of that size
    // can't fit beside anything else. The length alone must decide, as only a few bytes stand
    // behind the pointer. The earlier answer is withdrawn too.
    qjsbox_return_string(&answer, bytes, 0x10200000);
    EXPECT_EQ(answer.kind, 0u);
    EXPECT_EQ(answer.capacity, 3u);  // nothing was allocated for the refused answer
    free(answer.buffer);
}

TEST(BoxHost, WordsAndOpsFunctionsCheckTheirArguments) {
    Recorder rec;
    qjsbox_hooks hooks = rec.hooks();
    auto box = newBox(nullptr, &hooks);
    ASSERT_TRUE(qjsbox_register(box.get(), "w", 1, 0, 3));
    ASSERT_TRUE(qjsbox_register(box.get(), "o", 2, 0, 2));
    qjsbox_value out;
    // Two doubles make the 16 bytes checked below, and the text keeps its NUL as the third
    // argument of a valid call.
    ASSERT_EQ(eval(box.get(), "String(w(2.5, new Float64Array([1, 2]), 't\\0x'))", &out), 0);
    EXPECT_EQ(text(out), "undefined");
    EXPECT_EQ(rec.words, 1);
    EXPECT_EQ(rec.wordsNumber, 2.5);
    EXPECT_EQ(rec.byteLength, 16u);
    EXPECT_EQ(rec.opText, std::string("t\0x", 3));
    // In turn: the wrong array type, no text, a string for the number, and a number for the text.
    // Refusal is silent: the script ends with code 0, and only the unchanged counter shows that
    // the hook did not run.
    for (const char* refused : {"w(1, new Int32Array(2), 't')", "w(1, new Float64Array(2))", "w('1', new Float64Array(2), 't')",
                                "w(1, new Float64Array(2), 5)"})
        EXPECT_EQ(eval(box.get(), refused, &out), 0) << refused;
    EXPECT_EQ(rec.words, 1);

    // Three 4-byte integers give the 12 bytes. This form takes an Int32Array and a text, with no
    // leading number.
    ASSERT_EQ(eval(box.get(), "o(new Int32Array([7, 8, 9]), 'ops')", &out), 0);
    EXPECT_EQ(rec.ops, 1);
    EXPECT_EQ(rec.byteLength, 12u);
    EXPECT_EQ(rec.opText, "ops");
    for (const char* refused : {"o(new Float64Array(2), 's')", "o(new Int32Array(2))", "o(new Int32Array(2), 1)"})
        EXPECT_EQ(eval(box.get(), refused, &out), 0) << refused;
    EXPECT_EQ(rec.ops, 1);

    // A detached buffer is refused and leaves no exception behind to surface later.
    ASSERT_EQ(eval(box.get(), "const t = new Int32Array(2); t.buffer.transfer(); o(t, 's'); 'clean'", &out), 0);
    // The script reached its last expression, so the refused call did not throw either.
    EXPECT_EQ(text(out), "clean");
    EXPECT_EQ(rec.ops, 1);
}

// Evaluations and captures from a hook are refused on the engine's side (BoxedQuickJS); freeing the box
// and reading its figures are host-only.
TEST(BoxHost, ReentrantCallsFromAHookAreRefused) {
    Recorder rec;
    // Starts at a value the refused call can't give, so the 0 checked below proves that the hook
    // ran and wrote it.
    size_t innerUsed = 99;
    rec.answer = [&](Recorder& r, qjsbox_answer* a) {
        innerUsed = qjsbox_memory_used(r.box);
        qjsbox_free(r.box);  // refused: the box stays alive
        qjsbox_return_string(a, "outer", 5);
    };
    qjsbox_hooks hooks = rec.hooks();
    auto box = newBox(nullptr, &hooks);
    rec.box = box.get();
    ASSERT_TRUE(qjsbox_register(box.get(), "h", 0, 0, 2));
    qjsbox_value out;
    ASSERT_EQ(eval(box.get(), "h() + '!'", &out), 0);
    EXPECT_EQ(text(out), "outer!");
    EXPECT_EQ(innerUsed, 0u);
    // The box was not freed from the hook, and the same question now gets a real figure.
    EXPECT_GT(qjsbox_memory_used(box.get()), 0u);
}

TEST(BoxHost, DeadlinesInterruptAndTheFlagStaysUntilCleared) {
    auto box = newBox();
    // One row per clock, each a second in the past with the other deadline infinite, so each must
    // stop the loop by itself.
    struct {
        double wall;
        double cpu;
    } deadlines[] = {{qjsbox_uptime() - 1, INFINITY}, {INFINITY, qjsbox_thread_cpu_time() - 1}};
    for (const auto& d : deadlines) {
        qjsbox_clear_interrupted(box.get());
        qjsbox_set_deadlines(box.get(), d.wall, d.cpu);
        qjsbox_value out;
        EXPECT_EQ(eval(box.get(), "for (;;) {}", &out), 1);
        EXPECT_NE(text(out).find("interrupted"), std::string::npos) << text(out);
        EXPECT_TRUE(qjsbox_interrupted(box.get()));
        // Lifting the deadlines does not lower the flag. It has to be cleared separately, after
        // which an ordinary loop runs to its end.
        qjsbox_set_deadlines(box.get(), INFINITY, INFINITY);
        EXPECT_TRUE(qjsbox_interrupted(box.get()));
        qjsbox_clear_interrupted(box.get());
        EXPECT_FALSE(qjsbox_interrupted(box.get()));
        EXPECT_EQ(eval(box.get(), "var s = 0; for (var i = 0; i < 1e5; i++) s += i; s", &out), 0);
    }
}

TEST(BoxHost, JobsMemoryFiguresAndGarbageCollection) {
    auto box = newBox();
    qjsbox_value out;
    // The evaluation only queues the job. The error surfaces when qjsbox_run_job runs it and
    // answers -1; 0 then means that no job was left.
    ASSERT_EQ(eval(box.get(), "queueMicrotask(() => { throw new Error('job'); }); 0", &out), 0);
    EXPECT_TRUE(qjsbox_job_pending(box.get()));
    EXPECT_EQ(qjsbox_run_job(box.get(), &out), -1);
    EXPECT_EQ(text(out).rfind("Error: job", 0), 0u) << text(out);
    EXPECT_EQ(qjsbox_run_job(box.get(), &out), 0);
    EXPECT_FALSE(qjsbox_job_pending(box.get()));

    int64_t figures[QJSBOX_MEMORY_FIGURES];
    qjsbox_memory_usage(box.get(), figures);
    EXPECT_GT(figures[0], 0);
    EXPECT_GT(figures[1], 0);
    EXPECT_GT(figures[2], 0);
    qjsbox_collect_garbage(box.get());
    EXPECT_GT(qjsbox_memory_used(box.get()), 0u);
    // The array still holds the positive figures from above, so the zeros show that a null box has
    // every entry written.
    qjsbox_memory_usage(nullptr, figures);
    for (int64_t f : figures) EXPECT_EQ(f, 0);
}

TEST(BoxHost, BytecodeRoundTripAndRefusals) {
    auto box = newBox();
    const std::string source = "var compiled = 40 + 2; compiled";
    qjsbox_value out;
    ASSERT_EQ(qjsbox_compile(box.get(), source.data(), source.size(), "c.js", &out), 0);
    ASSERT_EQ(out.kind, 1u);
    // Copied because out is reused by the calls below. The length is needed, since bytecode may
    // contain NULs.
    std::string container(out.text, out.length);
    EXPECT_EQ(container.substr(0, 4), "BWQB");
    EXPECT_EQ(qjsbox_eval_bytecode(box.get(), reinterpret_cast<const uint8_t*>(container.data()), container.size(),
                                   source.data(), source.size(), &out),
              0);
    EXPECT_EQ(out.number, 42);
    // Differs from the source in one digit and has the same length, so comparing lengths would not
    // tell them apart.
    const std::string other = "var compiled = 40 + 3; compiled";
    EXPECT_EQ(qjsbox_eval_bytecode(box.get(), reinterpret_cast<const uint8_t*>(container.data()), container.size(),
                                   other.data(), other.size(), &out),
              1);
    EXPECT_EQ(text(out).rfind("TypeError: bytecode: compiled from a different source (stale .qbc?)", 0), 0u);
    // Three bytes are too short even for the four-letter mark at the start of a container.
    EXPECT_EQ(qjsbox_eval_bytecode(box.get(), reinterpret_cast<const uint8_t*>("BWQ"), 3, "", 0, &out), 1);
    EXPECT_EQ(text(out).rfind("TypeError: bytecode: not a BWQB blob", 0), 0u);
    EXPECT_EQ(qjsbox_compile(box.get(), "(", 1, "bad.js", &out), 1);
    EXPECT_EQ(text(out).rfind("SyntaxError", 0), 0u) << text(out);
}

TEST(BoxHost, DatesFollowTheHostTimeZone) {
    const char* saved = std::getenv("TZ");
    // Copied at once, because setenv may invalidate what getenv returned.
    std::string restore = saved ? saved : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    auto box = newBox();
    qjsbox_value out;
    ASSERT_EQ(eval(box.get(),
                   "new Date(Date.UTC(2024, 0, 15)).getTimezoneOffset() + ',' +"
                   " new Date(Date.UTC(2024, 6, 15)).getTimezoneOffset() + ',' + new Date(Date.UTC(2024, 6, 15)).getHours()",
                   &out),
              0);
    // New York is 5 hours behind UTC in January, 300 minutes, and 4 hours in July, 240 minutes.
    // Midnight UTC is therefore 20:00 of the evening before.
    EXPECT_EQ(text(out), "300,240,20");
    // An unset TZ and an empty one mean different zones to the C library, so an unset one is
    // removed again.
    if (saved)
        setenv("TZ", restore.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The pages a box is about to touch come in one call each time (a page fault apiece cost most of a new box's
// time on a VM): the top of the stack and the initial memory above it when made, and each grow.
TEST(BoxHost, MemoryIsPutInWhenMadeAndWhenItGrows) {
    {
        void* probe = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(probe, MAP_FAILED);
        // Only EINVAL says that the kernel doesn't know the advice; other errors still count as
        // support. errno is read before munmap can change it.
        const bool advised = madvise(probe, 4096, 23 /* MADV_POPULATE_WRITE */) == 0 || errno != EINVAL;
        munmap(probe, 4096);
        if (!advised) GTEST_SKIP() << "the kernel cannot populate on advice";
    }
    constexpr size_t stack = 1 << 20;  // the module's stack, which comes first in its memory (Box.cmake)
    auto box = newBox();
    size_t initial = 0;
    qjsbox_testing_memory(box.get(), &initial);
    // The range runs from 16 KiB below the top of the stack to the end of the initial memory. With
    // 20 pages that is 1310720 - 1048576 + 16384 = 278528 bytes.
    EXPECT_TRUE(resident(box.get(), stack - 16384, initial - stack + 16384));

    // A block nothing has written yet, larger than the rest of the initial memory.
    Z_qjsbox_instance_t* module = qjsbox_testing_instance(box.get());
    // The initial memory has only 256 KiB beyond the stack, so 3 MiB force a grow, well within the
    // default limit of 160 pages.
    const uint32_t at = Z_qjsboxZ_box_alloc(module, 3 << 20);
    ASSERT_NE(at, 0u);
    size_t grown = 0;
    qjsbox_testing_memory(box.get(), &grown);
    ASSERT_GE(grown, initial + (3 << 20));
    EXPECT_TRUE(resident(box.get(), initial, grown - initial));
    Z_qjsboxZ_box_free(module, at);
}

// The main thread's stack bounds are worked out without the thread attributes' read of /proc/self/maps; both
// kinds of thread get the guard where those attributes would put it.
TEST(BoxHost, StackGuardSitsItsReserveAboveTheThreadsStackEnd) {
    ASSERT_EQ(getpid(), gettid()) << "tests run on the main thread";
    // The box is gone at the end of the statement; making it is what sets the limit read next.
    newBox();
    EXPECT_EQ(qjsbox_testing_stack_limit(), expectedStackLimit());

    uintptr_t armed = 0, expected = 0;
    // Both values must be taken on the new thread, as each concerns the calling thread. They are
    // compared after join, when the writes are complete.
    std::thread([&] {
        newBox();
        armed = qjsbox_testing_stack_limit();
        expected = expectedStackLimit();
    }).join();
    // expectedStackLimit() gives 0 when it fails, and two zeros would pass the comparison below.
    EXPECT_NE(armed, 0u);
    EXPECT_EQ(armed, expected);
}

TEST(BoxHost, FreeingBoxesReturnsTheirWholeReservation) {
    newBox();  // one-time runtime set-up happens here, not in the measurement
    size_t before = virtualMemoryKiB();
    // Each box is freed within its own iteration, so only what freeing leaves behind adds up. The
    // allowance of 64 * 1024 KiB is 64 MiB for ordinary allocator growth.
    for (int i = 0; i < 100; i++) newBox();
    size_t after = virtualMemoryKiB();
    // One leaked reservation alone would be 8 GiB.
    EXPECT_LT(after, before + 64 * 1024) << before << " KiB -> " << after << " KiB";
}

}  // namespace bw::boxtest
