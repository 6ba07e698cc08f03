// Binary op stream decoding and op JSON writing, ASCII-only or mixed UTF-8 strings, with names
// inline or interned. Decoding is compared with copying the ops it makes (the same allocations and
// bytes written, no reading), measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "WidgetSandbox/protocol/BinaryOps.h"
#include "bench/MedianReporter.h"

namespace {

constexpr int kElements = 20'000;  // 5 ops each

// Collects a batch in two streams: words for the ops and bytes for the text. The words carry only
// string lengths, no offsets, so strings have to be appended in the order in which the words
// mention them. The second word is a placeholder for the op count.
struct Builder {
    std::vector<int32_t> words{bw::BinaryOps::headerWord, 0};
    std::string bytes;
    int32_t ops = 0;

    // Appends the text and returns the length for the word stream. The caller passes the length
    // because it is in UTF-16 units, which differ from the byte count once the text is not ASCII.
    int32_t str(const std::string& s, int32_t units) {
        bytes += s;
        return units;
    }
};

bw::BinaryOpsPayload makeBatch(bool utf8, bool intern) {
    Builder b;
    const char* names[] = {"div", "class", "color", "span", "data-role"};
    int32_t refs[5];
    if (intern) {
        // The definitions are one 12 followed by five triples of 0, index and length. They are not
        // added to the op count.
        b.words.push_back(12);
        for (int32_t i = 0; i < 5; ++i) {
            std::string n = names[i];
            b.words.insert(b.words.end(), {0, i, b.str(n, int32_t(n.size()))});
            // The complement makes references negative, from -1 for index 0 to -5 for index 4, so
            // they cannot be mistaken for a length.
            refs[i] = ~i;
        }
    }
    // Gives the word for a name: the reference when interned, else the length after appending the
    // text again. The names are ASCII, so their byte size equals their unit count.
    auto name = [&](int i) {
        if (intern) return refs[i];
        std::string n = names[i];
        return b.str(n, int32_t(n.size()));
    };
    // "Grüße, 世界" is 10 UTF-16 units in 15 bytes; the ASCII text has the same unit count.
    const std::string text = utf8 ? "Gr\u00fc\u00dfe, \u4e16\u754c!" : "Hello, wo!";
    // The accented word has 7 units in 9 bytes, the plain one 8 in 8, hence the 7 or 8 passed
    // below.
    const std::string value = utf8 ? "\u00e9l\u00e9ment" : "elements";
    for (int32_t id = 1; id <= kElements; ++id) {
        // Elements of a braced list are evaluated left to right, so the name's bytes go in before
        // the value's, matching the words.
        b.words.insert(b.words.end(), {1, id, name(0), 0, 1, name(1), b.str(value, utf8 ? 7 : 8)});
        // The offset keeps these ids apart from the loop's own ids, which end at 20,000.
        b.words.insert(b.words.end(), {2, id + 1'000'000, b.str(text, 10)});
        b.words.insert(b.words.end(), {9, id, name(2), b.str("red", 3), 0});
        // Names the previous round's id, or 0 in the first round: for id 3 the words are 7, 2, 3,
        // 0.
        b.words.insert(b.words.end(), {7, id > 1 ? id - 1 : 0, id, 0});
        b.words.insert(b.words.end(), {5, id, name(4), b.str(value, utf8 ? 7 : 8)});
        // Has to match the number of ops inserted above; the total is 100,000.
        b.ops += 5;
    }
    // The count is known only now, so it replaces the placeholder.
    b.words[1] = b.ops;
    bw::BinaryOpsPayload p;
    p.words = std::move(b.words);
    p.strings.assign(b.bytes.begin(), b.bytes.end());
    return p;
}

void Decode(benchmark::State& state) {
    const auto payload = makeBatch(state.range(0) != 0, state.range(1) != 0);
    // One table serves all iterations, so each decode starts from the state the last one left.
    bw::BinaryInternTable table;
    int64_t ops = 0;
    for (auto _ : state) {
        auto result = bw::BinaryOps::decode(payload, table, nullptr);
        if (!result) state.SkipWithError("decode failed");
        ops = result ? result->count : 0;
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * ops);
    // The encoded size, at 4 bytes a word plus the text. The copy benchmark uses the same formula,
    // so both throughputs refer to the same input.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.words.size() * 4 + payload.strings.size()));
    state.SetLabel(std::string(state.range(0) ? "utf8" : "ascii") + (state.range(1) ? ",interned" : ",inline"));
}

// The batch of the state's arguments and its decoded ops; none when decoding failed (the state
// is then skipped).
struct Decoded {
    // Kept so that the copy benchmark can state its throughput in encoded bytes.
    bw::BinaryOpsPayload payload;
    std::vector<bw::BinaryOp> ops;
};
std::optional<Decoded> decodedBatch(benchmark::State& state) {
    Decoded d{makeBatch(state.range(0) != 0, state.range(1) != 0), {}};
    bw::BinaryInternTable table;
    auto result = bw::BinaryOps::decode(d.payload, table, nullptr);
    if (!result) {
        state.SkipWithError("decode failed");
        return std::nullopt;
    }
    d.ops = std::move(result->ops);
    return d;
}

void CopyDecodedOps(benchmark::State& state) {
    auto decoded = decodedBatch(state);
    if (!decoded) return;
    const auto& payload = decoded->payload;
    const auto& ops = decoded->ops;
    for (auto _ : state) {
        // The copy is made and destroyed within the iteration, as the decode result is, so both
        // timings include freeing the ops.
        std::vector<bw::BinaryOp> copy = ops;
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(ops.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.words.size() * 4 + payload.strings.size()));
    state.SetLabel(std::string(state.range(0) ? "utf8" : "ascii") + (state.range(1) ? ",interned" : ",inline"));
}

void WriteOpsJSON(benchmark::State& state) {
    auto decoded = decodedBatch(state);
    if (!decoded) return;
    const auto& ops = decoded->ops;
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = bw::BinaryOps::opsJSON(ops, {}, true);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(ops.size()));
    // Counts the JSON produced, unlike the other two benchmarks, which count encoded input.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.SetLabel(std::string(state.range(0) ? "utf8" : "ascii") + (state.range(1) ? ",interned" : ",inline"));
}

}  // namespace

// The product gives four runs, with the first argument for UTF-8 and the second for interning. The
// main function finds them by names such as Decode/1/0, so the argument order must agree there.
BENCHMARK(Decode)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(CopyDecodedOps)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(WriteOpsJSON)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// Prints each decode's throughput and its time as a ratio to the copy of its ops (medians of CPU
// times).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bw::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* args : {"0/0", "1/0", "0/1", "1/1"}) {
        const auto decode = reporter.median(std::string("Decode/") + args);
        const auto copy = reporter.median(std::string("CopyDecodedOps/") + args);
        // Prints only when both medians are positive, which also keeps the division valid. A
        // decode of 6 ms beside a copy of 4 ms prints a ratio of 1.50.
        if (decode.cpuTime > 0 && copy.cpuTime > 0)
            std::printf("Decode/%s %.2f GB/s, %.2f ms; copy of its ops %.2f ms; decode / copy time ratio %.2f\n", args,
                        decode.bytesPerSecond / 1e9, decode.cpuTime, copy.cpuTime, decode.cpuTime / copy.cpuTime);
    }
    benchmark::Shutdown();
}
