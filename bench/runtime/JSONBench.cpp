// Parse and write throughput of the JSON model on a 1 MB op-JSON-like document, beside the
// same document through JSON.parse / JSON.stringify in the native QuickJS-ng build.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>
#include <string>

#include "WidgetSandbox/runtime/json/JSONValue.h"
#include "bench/MedianReporter.h"
#include "quickjs.h"

namespace {

// Measures parsing and writing of one generated document with bw::JSONValue and with the QuickJS C
// API. The document is built on first use in a function-local static and shared by the benchmarks,
// so both sides work on the same input. main runs them through a MedianReporter and then divides
// the medians it looks up by name, so a renamed benchmark also needs its ratio call changed.
const std::string& opDocument() {
    static const std::string doc = [] {
        std::string s = "[";
        // Stops after the first item that reaches 1,000,000 bytes, so the document overshoots by
        // less than one item.
        for (int i = 0; s.size() < 1'000'000; ++i) {
            if (i) s += ',';
            s += R"({"op":"element","id":)" + std::to_string(i) + R"(,"tag":"div","attrs":{"class":"row item-)" +
                 std::to_string(i % 17) + R"(","data-x":")" + std::to_string(i * 0.25) +
                 R"("},"style":{"width":"12.5px","color":"#ff00aa"},"text":"Caf\u00e9 \"quoted\" line\n","n":[1.5,-2,1e-7,)" +
                 std::to_string(i) + "]}";
        }
        return s + "]";
    }();
    return doc;
}

void JsonParse(benchmark::State& state) {
    const auto& doc = opDocument();
    for (auto _ : state) benchmark::DoNotOptimize(bw::JSONValue::parse(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void JsonWrite(benchmark::State& state) {
    const auto value = *bw::JSONValue::parse(opDocument());
    std::string out;
    for (auto _ : state) {
        // Clearing keeps the buffer's capacity in common string implementations, so later passes
        // measure writing and not reallocation.
        out.clear();
        value.write(out);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the bytes of the last write, since the written text may differ in length from the
    // source document.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

struct QuickJS {
    // The runtime must exist before the context made from it, so this member stays first; the
    // destructor frees them in the opposite order.
    JSRuntime* rt = JS_NewRuntime();
    JSContext* ctx = JS_NewContext(rt);
    ~QuickJS() {
        JS_FreeContext(ctx);
        JS_FreeRuntime(rt);
    }
};

void QuickJSParse(benchmark::State& state) {
    QuickJS js;
    const auto& doc = opDocument();
    for (auto _ : state) {
        // JS_ParseJSON needs a zero byte after the given length, which c_str() provides.
        JSValue v = JS_ParseJSON(js.ctx, doc.c_str(), doc.size(), "<bench>");
        // Every parse returns an owned value. Freeing it in the loop keeps the heap level, and its
        // cost is part of the measured time.
        JS_FreeValue(js.ctx, v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void QuickJSStringify(benchmark::State& state) {
    QuickJS js;
    const auto& doc = opDocument();
    JSValue v = JS_ParseJSON(js.ctx, doc.c_str(), doc.size(), "<bench>");
    size_t len = 0;
    for (auto _ : state) {
        JSValue s = JS_JSONStringify(js.ctx, v, JS_UNDEFINED, JS_UNDEFINED);
        // Converting to UTF-8 bytes is timed too, because JsonWrite also ends with bytes in a
        // buffer. The call sets len, which the byte rate uses after the loop.
        const char* text = JS_ToCStringLen(js.ctx, &len, s);
        JS_FreeCString(js.ctx, text);
        JS_FreeValue(js.ctx, s);
    }
    // Has to happen before js goes out of scope, as its destructor frees the context and the
    // runtime.
    JS_FreeValue(js.ctx, v);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

}  // namespace

BENCHMARK(JsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(QuickJSParse)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(QuickJSStringify)->Unit(benchmark::kMillisecond);

// Prints ours/QuickJS time ratios after the table (medians of CPU times).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bw::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* a, const char* b, const char* target) {
        const double ta = reporter.median(a).cpuTime, tb = reporter.median(b).cpuTime;
        // Prints only when both medians are above zero, which also keeps zero out of the division.
        // Medians of 4 and 10 print a ratio of 0.40. The target is only printed; missing it does
        // not change the exit status.
        if (ta > 0 && tb > 0)
            std::printf("%s %.2f ms, %s %.2f ms: time ratio %.2f (%s)\n", a, ta, b, tb, ta / tb, target);
    };
    ratio("JsonParse", "QuickJSParse", "target at most 0.50");
    ratio("JsonWrite", "QuickJSStringify", "no target");
    benchmark::Shutdown();
}
