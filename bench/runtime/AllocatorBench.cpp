// The engine heap against the C library's malloc: a mixed malloc/free/realloc stream, and a QuickJS
// object-churn script on a runtime over the heap against one over the default memory functions.
// Prints the heap/glibc CPU-time ratio of each pair after the table (CPU time is steadier than wall
// time on a shared machine, and still holds the kernel's share of page advice).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "WidgetSandbox/runtime/box/qjs_heap.h"
#include "WidgetSandbox/runtime/box/qjs_heap_runtime.h"
#include "quickjs.h"

namespace {

// Replays one pregenerated list of slot operations through interchangeable allocator wrappers,
// then runs one script on two QuickJS runtimes that differ in their memory functions. The replay
// loop is a template over the wrapper, so the competitors execute the same steps on the same data.
// The reporter stores CPU times under the benchmark names, and main looks them up by the same
// literal names once the run is over. A renamed benchmark therefore loses its ratio line unless
// the table in main changes with it.
struct Op {
    uint32_t slot;
    uint32_t size;  // 0: free
    bool resize;
};

// Mostly engine-sized small blocks, some larger ones, frees and growing reallocations.
std::vector<Op> makeStream(size_t count, uint32_t slots) {
    std::vector<Op> ops;
    // Mirrors which slots hold a block at this point of the replay, so a free or resize is emitted
    // just for a live slot and an allocation just for an empty one.
    std::vector<bool> live(slots);
    // The fixed seed makes the stream identical in every process. It must not be zero, because the
    // shifts and xors below would then return zero forever.
    uint64_t x = 0x9E3779B97F4A7C15u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (size_t i = 0; i < count; i++) {
        uint32_t slot = static_cast<uint32_t>(next() % slots);
        uint32_t pick = static_cast<uint32_t>(next() % 100);
        // Gives 8 to 128 bytes for picks 0 to 69, 129 to 504 for 70 to 91, and 505 to 8104 for the
        // rest. The minimum of 8 keeps 0 free to mean "free" and covers the 8 bytes the replay
        // writes.
        uint32_t size = pick < 70 ? 8 + next() % 121 : pick < 92 ? 129 + next() % 376 : 505 + next() % 7600;
        if (!live[slot]) {
            ops.push_back({slot, size, false});
            live[slot] = true;
        } else if (pick % 4 == 0) {
            // A quarter of the picks land here for a live slot. The new size is drawn without
            // regard to the old one, so the block may grow or shrink.
            ops.push_back({slot, size, true});
        } else {
            ops.push_back({slot, 0, false});
            live[slot] = false;
        }
    }
    return ops;
}

const std::vector<Op>& stream() {
    // Built once, on the first call, which mixedStream makes before its timed loop. The 4096 must
    // match the slot table there, which is indexed without a bounds check.
    static const std::vector<Op> ops = makeStream(200000, 4096);
    return ops;
}

struct HeapCalls {
    qjs_heap* heap = qjs_heap_new(nullptr, nullptr, nullptr);
    ~HeapCalls() { qjs_heap_release(heap); }
    void* alloc(size_t n) { return qjs_heap_malloc(heap, n); }
    void* resize(void* p, size_t n) { return qjs_heap_realloc(heap, p, n); }
    void release(void* p) { qjs_heap_free(heap, p); }
};

// The same heap with page advice left out, to show what the advice costs on this machine.
void noAdvice(void*, size_t) {}
const qjs_heap_os* osWithoutAdvice() {
    // Static because the heap is handed a pointer to this table. Copying the defaults and
    // replacing two hooks keeps the rest of the heap's behaviour equal to HeapCalls.
    static qjs_heap_os os = [] {
        qjs_heap_os o = *qjs_heap_default_os();
        o.advise_free = noAdvice;
        o.advise_reuse = noAdvice;
        return o;
    }();
    return &os;
}

struct HeapWithoutAdviceCalls : HeapCalls {
    HeapWithoutAdviceCalls() {
        // The base has already created a heap with the default table, so that one is released
        // before the replacement. The base destructor releases the new one.
        qjs_heap_release(heap);
        heap = qjs_heap_new(nullptr, nullptr, osWithoutAdvice());
    }
};

struct GlibcCalls {
    void* alloc(size_t n) { return std::malloc(n); }
    void* resize(void* p, size_t n) { return std::realloc(p, n); }
    void release(void* p) { std::free(p); }
};

template <class Calls>
void mixedStream(benchmark::State& state) {
    Calls calls;
    const auto& ops = stream();
    // All slots are null at the start of an iteration, as makeStream assumes.
    std::vector<void*> slots(4096);
    for (auto _ : state) {
        for (const Op& op : ops) {
            void*& p = slots[op.slot];
            if (op.size == 0) {
                calls.release(p);
                p = nullptr;
            } else {
                void* q = op.resize ? calls.resize(p, op.size) : calls.alloc(op.size);
                if (!q) {
                    state.SkipWithError("allocation failed");
                    return;
                }
                // Touches the block so that its first page is really in use, as an engine's would
                // be.
                std::memset(q, 1, 8);
                p = q;
            }
        }
        // Empties the table inside the timed loop, since the next iteration allocates into these
        // slots again and would lose the old pointers. Slots that are already free pass null, so a
        // wrapper's release has to accept it.
        for (void*& p : slots) {
            calls.release(p);
            p = nullptr;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ops.size()));
}

void MixedStream_heap(benchmark::State& state) { mixedStream<HeapCalls>(state); }
void MixedStream_glibc(benchmark::State& state) { mixedStream<GlibcCalls>(state); }
void MixedStream_heapWithoutAdvice(benchmark::State& state) { mixedStream<HeapWithoutAdviceCalls>(state); }
BENCHMARK(MixedStream_heap)->Unit(benchmark::kMillisecond);
BENCHMARK(MixedStream_heapWithoutAdvice)->Unit(benchmark::kMillisecond);
BENCHMARK(MixedStream_glibc)->Unit(benchmark::kMillisecond);

// Keeps a sliding window of objects alive: the push that makes the length 1001 cuts it to the
// newest 501, dropping 500 objects at once.
const char churn[] =
    "function run() { let live = []; for (let i = 0; i < 50000; i++) {"
    "  live.push({i, next: null, s: 'k' + (i % 977), data: [i, i + 1]});"
    "  if (live.length > 1000) live = live.slice(500); }"
    "  return live.length; }";

// Takes over the runtime and frees it at the end. Runtime creation and the script's setup stay
// outside the timed loop.
void objectChurn(benchmark::State& state, JSRuntime* rt) {
    JSContext* ctx = JS_NewContext(rt);
    JSValue setup = JS_Eval(ctx, churn, sizeof churn - 1, "<churn>", JS_EVAL_TYPE_GLOBAL);
    JS_FreeValue(ctx, setup);
    JSValue global = JS_GetGlobalObject(ctx);
    JSValue run = JS_GetPropertyStr(ctx, global, "run");
    for (auto _ : state) {
        JSValue v = JS_Call(ctx, run, global, 0, nullptr);
        // Leaves the loop rather than the function, so the cleanup below still runs.
        if (JS_IsException(v)) {
            state.SkipWithError("script failed");
            break;
        }
        JS_FreeValue(ctx, v);
    }
    // Values go before their context and the context before its runtime, as QuickJS requires.
    JS_FreeValue(ctx, run);
    JS_FreeValue(ctx, global);
    JS_FreeContext(ctx);
    JS_FreeRuntime(rt);
}

void ObjectChurn_heap(benchmark::State& state) { objectChurn(state, qjs_heap_new_runtime()); }
void ObjectChurn_glibc(benchmark::State& state) { objectChurn(state, JS_NewRuntime()); }
BENCHMARK(ObjectChurn_heap)->Unit(benchmark::kMillisecond);
BENCHMARK(ObjectChurn_glibc)->Unit(benchmark::kMillisecond);

// Keeps each run's time so the pairs can be compared once the table is out.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    // Skips aggregate rows; a name reported twice keeps its last time. The stored time is per
    // iteration in the benchmark's own unit, so both halves of a pair must use the same unit.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* pairs[][2] = {{"MixedStream_heap", "MixedStream_glibc"},
                              {"MixedStream_heapWithoutAdvice", "MixedStream_glibc"},
                              {"ObjectChurn_heap", "ObjectChurn_glibc"}};
    for (auto [heapName, glibcName] : pairs) {
        auto heap = reporter.times.find(heapName);
        auto glibc = reporter.times.find(glibcName);
        // A benchmark left out by a filter has no entry, and its pair is skipped. A heap time of
        // 12 ms against 10 ms prints 1.200, so below 1 the heap is faster.
        if (heap != reporter.times.end() && glibc != reporter.times.end() && glibc->second > 0)
            std::printf("%s / %s CPU time ratio: %.3f\n", heapName, glibcName, heap->second / glibc->second);
    }
    benchmark::Shutdown();
    return 0;
}
