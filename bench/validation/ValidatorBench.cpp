// The native validator on realistic and adversarial batches. Figures: ops per second and time per
// batch after warm-up; the adversarial cases each state their bound in the label.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "WidgetSandbox/validation/AnimationPatterns.h"
#include "WidgetSandbox/validation/NativeValidator.h"
#include "WidgetSandbox/validation/URLPolicy.h"
#include "bench/validation/MixedBatch.h"

namespace bw {
namespace {

// Times the validation code on op batches, image URLs and easing strings. A Fixture joins a
// NativeValidator to an Oracle that echoes its input, so CSS and canvas answers cost about one
// copy. The Fixture boots html, head and body as ids 2, 3 and 4, and the benchmark batches attach
// their nodes below those. These batches are parsed before the timed loop. The op benchmarks then
// check stopReason or nodeCount, so that refused work is not reported as a fast result.
struct Oracle : NativeValidatorOracle {
    std::string cssSheet(std::string_view s) override { return std::string(s); }
    std::string cssAttr(std::string_view v) override { return std::string(v); }
    std::optional<std::string> cssProp(std::string_view, std::string_view v) override { return std::string(v); }
    std::optional<std::string> cssValue(std::string_view v, std::string_view) override { return std::string(v); }
    std::string canvasCmds(std::string_view c) override { return std::string(c); }
    std::optional<std::string> scriptStop() const override { return std::nullopt; }
    int64_t oracleDiagnostics() const override { return 0; }
};

struct Fixture {
    explicit Fixture(NativeValidatorTables tables = recommendedValidatorTables())
        : validator(std::move(tables), oracle, [](std::string_view, std::string_view) {}) {
        validator.setLoading(false);
        // Node 1, the parent of html, is not created by any op here, so the validator has to hold
        // it already. With the three elements added it makes the 4 nodes that the removal
        // benchmarks expect at the end.
        run(R"([{"op":"el","id":2,"tag":"html"},{"op":"el","id":3,"tag":"head"},{"op":"el","id":4,"tag":"body"},)"
            R"({"op":"ins","id":2,"parent":1,"before":null},{"op":"ins","id":3,"parent":2,"before":null},)"
            R"({"op":"ins","id":4,"parent":2,"before":null}])");
    }
    // Dereferences the parse result without a test, so the text passed in has to be valid JSON.
    std::vector<WidgetOp> run(const std::string& json) { return validator.processOpsBatch(*JSONValue::parse(json)); }

    // Must stay above validator: members are initialised in declaration order, and the constructor
    // passes oracle to the validator.
    std::shared_ptr<Oracle> oracle = std::make_shared<Oracle>();
    NativeValidator validator;
};

// The count is exact for any ops of at least 3. For 1000 the batch has 3 container ops, 199 rows
// of 5 ops and 2 opacity ops as filler, so range(0) can serve as the item count.
JSONValue mixedBatch(int ops) { return *JSONValue::parse(bench::mixedBatchText(ops)); }

void MixedOps(benchmark::State& state) {
    Fixture f;
    JSONValue batch = mixedBatch(int(state.range(0)));
    // The batch starts by removing container 10, so a replay rebuilds the same ids and the tree
    // does not grow. The first pass has no old container to remove, which makes it unlike the
    // timed ones.
    for (int warm = 0; warm < 3; ++warm) f.validator.processOpsBatch(batch);
    for (auto _ : state) benchmark::DoNotOptimize(f.validator.processOpsBatch(batch));
    if (f.validator.stopReason()) state.SkipWithError(f.validator.stopReason()->c_str());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(MixedOps)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void Stylesheet100KB(benchmark::State& state) {
    auto tables = recommendedValidatorTables();
    // Raises the text limit above the sheet, which is a little over 100,000 bytes.
    tables.maxText = 200000;
    Fixture f(tables);
    std::string sheet;
    for (int i = 0; sheet.size() < 100000; ++i)
        sheet += ".item-" + std::to_string(i) + " > span:hover { color: #123456; margin: 0 4px; content: \"x\" }\n";
    // Puts an empty text node 11 inside a style element in the head. The timed op then only sets
    // that node's data, so repeating it adds no nodes.
    f.run(R"([{"op":"el","id":10,"tag":"style"},{"op":"ins","id":10,"parent":3,"before":null},)"
          R"({"op":"text","id":11,"data":""},{"op":"ins","id":11,"parent":10,"before":null}])");
    JSONObject op;
    // setValue takes the value first and the key second. Building the op as an object avoids
    // escaping the quotes inside the sheet by hand.
    op.setValue(JSONValue::string("data"), "op");
    op.setValue(JSONValue::number(11), "id");
    op.setValue(JSONValue::string(sheet), "data");
    JSONValue batch = JSONValue::array({JSONValue::object(op)});
    for (auto _ : state) benchmark::DoNotOptimize(f.validator.processOpsBatch(batch));
    if (f.validator.stopReason()) state.SkipWithError(f.validator.stopReason()->c_str());
    state.SetBytesProcessed(state.iterations() * int64_t(sheet.size()));
}
BENCHMARK(Stylesheet100KB)->Unit(benchmark::kMillisecond);

std::string base64(const std::string& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Only whole groups of three bytes are encoded; one or two left over are dropped and no
    // padding is written, so callers pass a multiple of three. Writing the test as i + 2 < size
    // avoids an unsigned underflow on short input.
    for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
        // The uint8_t casts matter where char is signed, since 0x89 would otherwise spread ones
        // into the upper bits. The bytes 89 50 4E give the indices 34, 21, 1 and 14, which is
        // iVBO.
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(a[(v >> s) & 63]);
    }
    return out;
}

std::string pngURL(uint32_t seed, bool lineBreaks) {
    // The length is passed explicitly because the bytes contain zeros, and a plain C string would
    // end at the first one.
    std::string bytes("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\x04\0\0\0\x01\0\x08\x06\0\0\0", 29);
    bytes.resize(786432, char(seed));  // 1 MiB once base64-encoded
    // 786432 is divisible by three, so nothing is cut off: 262144 groups become 1,048,576
    // characters.
    std::string body = base64(bytes.substr(0, bytes.size() / 3 * 3));
    // Breaks the body after every 76 characters. The step is 78 because each insertion adds two
    // characters that the next position has to skip.
    if (lineBreaks)
        for (size_t at = 76; at < body.size(); at += 78) body.insert(at, "\r\n");
    return "data:image/png;base64," + body;
}

// Two URLs in turn, so every call misses the one-entry cache.
void CheckDataImage1MiB(benchmark::State& state) {
    const bool lineBreaks = state.range(0);
    const std::string urls[2] = {pngURL(1, lineBreaks), pngURL(2, lineBreaks)};
    size_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(URLPolicy::checkDataImage(urls[k++ & 1]));
    state.SetLabel(lineBreaks ? "body with line breaks (slow path)" : "plain base64 body");
}
BENCHMARK(CheckDataImage1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Bound: under 1 ms (a backtracking matcher needs hundreds).
void AdversarialEasing8000Digits(benchmark::State& state) {
    // The closing bracket is missing and the x comes after all the digits, so the text cannot
    // match and the mismatch shows only at the far end.
    const std::string easing = "cubic-bezier(" + std::string(8000, '1') + "x";
    for (auto _ : state) benchmark::DoNotOptimize(AnimationPatterns::isEasing(easing));
}
BENCHMARK(AdversarialEasing8000Digits)->Unit(benchmark::kMicrosecond);

// A chain of maxNodes elements, each inserted under the last: the cycle check walks up the whole
// chain, so building it is quadratic in depth. Bound: under 1 s of CPU for build and removal.
void AdversarialChainOfMaxNodes(benchmark::State& state) {
    auto tables = recommendedValidatorTables();
    tables.maxDocumentNodes = 0;
    tables.maxNestingDepth = 0;
    std::string batches[2];
    for (int half = 0; half < 2; ++half) {
        std::string s = "[";
        for (int i = 0; i < 4995; ++i) {
            // The chain is split into two batches of 4995 elements, or 9990 ops each. The second
            // starts at id 5005 under parent 5004, so it continues the first; only id 10 hangs
            // from the body, id 4.
            int id = 10 + half * 4995 + i, parent = id == 10 ? 4 : id - 1;
            s += std::string(i ? "," : "") + R"({"op":"el","id":)" + std::to_string(id) + R"(,"tag":"div"},)" +
                 R"({"op":"ins","id":)" + std::to_string(id) + R"(,"parent":)" + std::to_string(parent) +
                 R"(,"before":null})";
        }
        batches[half] = s + "]";
    }
    const JSONValue first = *JSONValue::parse(batches[0]), second = *JSONValue::parse(batches[1]);
    const JSONValue remove = *JSONValue::parse(R"([{"op":"rm","id":10}])");
    for (auto _ : state) {
        // A new Fixture for every pass, since the chain reuses the same ids. Its boot batch is
        // therefore part of the measured time.
        Fixture f(tables);
        f.validator.processOpsBatch(first);
        f.validator.processOpsBatch(second);
        f.validator.processOpsBatch(remove);
        if (f.validator.nodeCount() != 4) state.SkipWithError("chain not built and removed");
    }
}
BENCHMARK(AdversarialChainOfMaxNodes)->Unit(benchmark::kMillisecond);

// One removal of a parent with 20,000 children. Bound: under 20 ms.
void AdversarialRemoval20000(benchmark::State& state) {
    auto tables = recommendedValidatorTables();
    // Room for the batch: 20,000 children, their parent and the 4 base nodes make 20,005 nodes,
    // and two ops per element make 40,002 ops.
    tables.maxNodes = 30000;
    tables.maxOps = 50000;
    tables.maxDocumentNodes = 0;
    std::string s = R"([{"op":"el","id":10,"tag":"div"},{"op":"ins","id":10,"parent":4,"before":null})";
    for (int i = 0; i < 20000; ++i) {
        std::string id = std::to_string(100 + i);
        s += R"(,{"op":"el","id":)" + id + R"(,"tag":"i"},{"op":"ins","id":)" + id + R"(,"parent":10,"before":null})";
    }
    const JSONValue build = *JSONValue::parse(s + "]");
    const JSONValue remove = *JSONValue::parse(R"([{"op":"rm","id":10}])");
    for (auto _ : state) {
        // Building the tree and destroying the validator are kept off the clock, so only the
        // removal counts. The timer has to run again at the end of the pass, because the next pass
        // begins by pausing it.
        state.PauseTiming();
        auto f = std::make_unique<Fixture>(tables);
        f->validator.processOpsBatch(build);
        state.ResumeTiming();
        benchmark::DoNotOptimize(f->validator.processOpsBatch(remove));
        state.PauseTiming();
        if (f->validator.nodeCount() != 4) state.SkipWithError("subtree not removed");
        f.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(AdversarialRemoval20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bw

BENCHMARK_MAIN();
