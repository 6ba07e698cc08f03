// Binary op stream decoding and op JSON writing, ASCII-only or mixed UTF-8 strings, with names
// inline or interned. Decoding is compared with copying the ops it makes (the same allocations and
// bytes written, no reading), measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "WidgetSandbox/protocol/BinaryOps.h"

namespace {

constexpr int kElements = 20'000;  // 5 ops each

struct Builder {
    std::vector<int32_t> words{bw::BinaryOps::headerWord, 0};
    std::string bytes;
    int32_t ops = 0;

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
        b.words.push_back(12);
        for (int32_t i = 0; i < 5; ++i) {
            std::string n = names[i];
            b.words.insert(b.words.end(), {0, i, b.str(n, int32_t(n.size()))});
            refs[i] = ~i;
        }
    }
    auto name = [&](int i) {
        if (intern) return refs[i];
        std::string n = names[i];
        return b.str(n, int32_t(n.size()));
    };
    // "Grüße, 世界" is 10 UTF-16 units in 15 bytes; the ASCII text has the same unit count.
    const std::string text = utf8 ? "Gr\u00fc\u00dfe, \u4e16\u754c!" : "Hello, wo!";
    const std::string value = utf8 ? "\u00e9l\u00e9ment" : "elements";
    for (int32_t id = 1; id <= kElements; ++id) {
        b.words.insert(b.words.end(), {1, id, name(0), 0, 1, name(1), b.str(value, utf8 ? 7 : 8)});
        b.words.insert(b.words.end(), {2, id + 1'000'000, b.str(text, 10)});
        b.words.insert(b.words.end(), {9, id, name(2), b.str("red", 3), 0});
        b.words.insert(b.words.end(), {7, id > 1 ? id - 1 : 0, id, 0});
        b.words.insert(b.words.end(), {5, id, name(4), b.str(value, utf8 ? 7 : 8)});
        b.ops += 5;
    }
    b.words[1] = b.ops;
    bw::BinaryOpsPayload p;
    p.words = std::move(b.words);
    p.strings.assign(b.bytes.begin(), b.bytes.end());
    return p;
}

void Decode(benchmark::State& state) {
    const auto payload = makeBatch(state.range(0) != 0, state.range(1) != 0);
    bw::BinaryInternTable table;
    int64_t ops = 0;
    for (auto _ : state) {
        auto result = bw::BinaryOps::decode(payload, table, nullptr);
        if (!result) state.SkipWithError("decode failed");
        ops = result ? result->count : 0;
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * ops);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.words.size() * 4 + payload.strings.size()));
    state.SetLabel(std::string(state.range(0) ? "utf8" : "ascii") + (state.range(1) ? ",interned" : ",inline"));
}

void CopyDecodedOps(benchmark::State& state) {
    const auto payload = makeBatch(state.range(0) != 0, state.range(1) != 0);
    bw::BinaryInternTable table;
    auto result = bw::BinaryOps::decode(payload, table, nullptr);
    if (!result) {
        state.SkipWithError("decode failed");
        return;
    }
    for (auto _ : state) {
        std::vector<bw::BinaryOp> copy = result->ops;
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(result->ops.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.words.size() * 4 + payload.strings.size()));
    state.SetLabel(std::string(state.range(0) ? "utf8" : "ascii") + (state.range(1) ? ",interned" : ",inline"));
}

void WriteOpsJSON(benchmark::State& state) {
    const auto payload = makeBatch(state.range(0) != 0, state.range(1) != 0);
    bw::BinaryInternTable table;
    auto result = bw::BinaryOps::decode(payload, table, nullptr);
    if (!result) {
        state.SkipWithError("decode failed");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = bw::BinaryOps::opsJSON(result->ops, {}, true);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(result->ops.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.SetLabel(std::string(state.range(0) ? "utf8" : "ascii") + (state.range(1) ? ",interned" : ",inline"));
}

}  // namespace

BENCHMARK(Decode)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(CopyDecodedOps)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(WriteOpsJSON)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// Prints each decode's throughput and its time as a ratio to the copy of its ops (medians of CPU
// times over repetitions, which a loaded machine disturbs less than wall times).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    struct Reporter : benchmark::ConsoleReporter {
        std::map<std::string, std::vector<std::pair<double, double>>> runs;  // time, bytes per second
        void ReportRuns(const std::vector<Run>& list) override {
            for (const auto& r : list) {
                if (r.run_type != Run::RT_Iteration) continue;
                auto rate = r.counters.find("bytes_per_second");
                runs[r.run_name.function_name + "/" + r.run_name.args].emplace_back(
                    r.GetAdjustedCPUTime(), rate == r.counters.end() ? 0.0 : double(rate->second));
            }
            ConsoleReporter::ReportRuns(list);
        }
        std::pair<double, double> median(const std::string& name) {
            auto& v = runs[name];
            if (v.empty()) return {0, 0};
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        }
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* args : {"0/0", "1/0", "0/1", "1/1"}) {
        auto [decode, rate] = reporter.median(std::string("Decode/") + args);
        auto [copy, unused] = reporter.median(std::string("CopyDecodedOps/") + args);
        if (decode > 0 && copy > 0)
            std::printf("Decode/%s %.2f GB/s, %.2f ms; copy of its ops %.2f ms; decode / copy time ratio %.2f\n", args,
                        rate / 1e9, decode, copy, decode / copy);
    }
    benchmark::Shutdown();
}
