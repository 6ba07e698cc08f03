// Canvas call decoding plus the vocabulary check on a 2,000,000-word call, and canvas JSON.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "WidgetSandbox/protocol/CanvasWords.h"

namespace {

struct Call {
    std::vector<double> words;
    std::string text;
};

// setLineDash commands with a list of `listLength` numbers each, then argument-less fillRect
// commands, up to 2,000,000 words in all with the string lengths and count.
Call makeCall(size_t listLength) {
    const std::vector<std::string> strings{"setLineDash", "fillRect"};
    const size_t limit = 2'000'000 - strings.size() - 1;
    Call call;
    call.words.reserve(2'000'000);
    while (call.words.size() + 6 + listLength <= limit) {
        call.words.insert(call.words.end(), {0, 0, 0, 1, 5, double(listLength)});
        for (size_t i = 0; i < listLength; ++i) call.words.push_back(double(i % 97) * 0.5);
    }
    while (call.words.size() + 4 <= limit) call.words.insert(call.words.end(), {0, 1, 0, 0});
    for (const auto& s : strings) {
        call.words.push_back(double(s.size()));
        call.text += s;
    }
    call.words.push_back(double(strings.size()));
    return call;
}

void DecodeAndCheck(benchmark::State& state) {
    const Call call = makeCall(size_t(state.range(0)));
    bool passes = false;
    for (auto _ : state) {
        auto batch = bw::CanvasWords::decodeBatch(call.words, call.text);
        passes = batch && bw::CanvasWords::check(*batch);
        benchmark::DoNotOptimize(batch);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(call.words.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(call.words.size() * sizeof(double)));
    state.SetLabel(passes ? "passes" : "fails");
}

void CanvasJSON(benchmark::State& state) {
    const Call call = makeCall(size_t(state.range(0)));
    auto batch = bw::CanvasWords::decodeBatch(call.words, call.text);
    size_t bytes = 0;
    for (auto _ : state) {
        auto text = batch->json(&bw::CanvasWords::appendNumberText);
        bytes = text ? text->size() : 0;
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(call.words.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

}  // namespace

// 4096-number lists: about 490 commands, the check walks everything. Four-number lists: the
// check stops at the 4001st command.
BENCHMARK(DecodeAndCheck)->Arg(4096)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(CanvasJSON)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
