// Post-to-run latency of JSThread and MainPacer, and how late one-shot timers fire.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "WidgetSandbox/runtime/JSThread.h"
#include "WidgetSandbox/runtime/MainPacer.h"
#include "platform/MainQueue.h"

namespace {

using Steady = std::chrono::steady_clock;

// Times how long a block waits between being posted and starting, on a JSThread, through a
// MainPacer and on a JSThread timer, and also the round trip of a blocking sync call. In the
// waiting cases the block stores its own start time in an atomic that the benchmark thread polls,
// and the difference becomes the manual iteration time. Both threads read the same steady clock,
// so their values can be subtracted.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

// Waits for the block to record its start time, then charges post-to-start as the iteration time.
void waitAndCharge(benchmark::State& state, std::atomic<std::int64_t>& ranAt, std::int64_t postedAt) {
    // Zero means the block has not run yet, so callers must reset ranAt to 0 before each post.
    std::int64_t at;
    while ((at = ranAt.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
    // Nanoseconds become the seconds the library expects: a wait of 25,000 ns is charged as
    // 0.000025.
    state.SetIterationTime(static_cast<double>(at - postedAt) * 1e-9);
}

void BM_JSThreadAsyncLatency(benchmark::State& state) {
    bw::JSThread thread("widget.sandbox");
    // An empty blocking call lets the thread finish starting, so that its start-up is not charged
    // to the first post.
    thread.sync([] {});
    std::atomic<std::int64_t> ranAt{0};
    for (auto _ : state) {
        // Without this reset the wait would return at once with the previous start time. The
        // previous block has already stored its value by now, so it cannot overwrite the zero.
        ranAt.store(0);
        std::int64_t postedAt = nowNs();
        thread.async([&] { ranAt.store(nowNs(), std::memory_order_release); });
        waitAndCharge(state, ranAt, postedAt);
    }
    thread.stop();
}
BENCHMARK(BM_JSThreadAsyncLatency)->UseManualTime();

void BM_JSThreadSyncRoundTrip(benchmark::State& state) {
    bw::JSThread thread("widget.sandbox");
    int value = 0;
    // sync blocks until the block has returned, so value needs no atomic although another thread
    // reads it.
    for (auto _ : state) benchmark::DoNotOptimize(value = thread.sync([&] { return value + 1; }));
    thread.stop();
}
BENCHMARK(BM_JSThreadSyncRoundTrip);

void BM_MainPacerEnqueueLatency(benchmark::State& state) {
    auto queue = std::make_shared<bw::RunLoopMainQueue>();
    std::thread main([&] { queue->run(); });
    auto pacer = bw::MainPacer::make(queue);
    std::atomic<std::int64_t> ranAt{0};
    for (auto _ : state) {
        ranAt.store(0);
        std::int64_t postedAt = nowNs();
        pacer->enqueue([&] { ranAt.store(nowNs(), std::memory_order_release); });
        waitAndCharge(state, ranAt, postedAt);
    }
    // The stop request is posted to the queue so that it runs on the queue's own thread. The join
    // has to follow, because destroying a joinable std::thread terminates the process.
    queue->async([&] { queue->stop(); });
    main.join();
}
BENCHMARK(BM_MainPacerEnqueueLatency)->UseManualTime();

// Iteration time is the lateness: fire time minus the time asked for.
void BM_JSThreadTimerLateness(benchmark::State& state) {
    double delay = static_cast<double>(state.range(0)) * 1e-3;
    bw::JSThread thread("widget.sandbox");
    thread.sync([] {});
    std::atomic<std::int64_t> ranAt{0};
    for (auto _ : state) {
        ranAt.store(0);
        std::int64_t armedAt = nowNs();
        thread.after(delay, [&] { ranAt.store(nowNs(), std::memory_order_release); });
        // The reference point is the due time: with a delay of 16 ms, a block that starts 16.3 ms
        // after arming is charged 0.3 ms.
        waitAndCharge(state, ranAt, armedAt + static_cast<std::int64_t>(delay * 1e9));
    }
    thread.stop();
}
// The count is fixed because only lateness is charged while each pass really waits for the whole
// delay. Left to itself, the library would repeat until the small charges added up. 200 passes at
// 16 ms take about 3.2 s.
BENCHMARK(BM_JSThreadTimerLateness)->Arg(1)->Arg(16)->UseManualTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
