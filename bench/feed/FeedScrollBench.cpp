// The feed's own cost while a chat scrolls: one tick per frame of a scripted scroll from the top of
// a column of seats to the bottom and back, at 60 frames per second and about 2400 points per
// second, with creation and dropping as cheap as they get (the widgets are stand-ins). Reports the
// ticks per scroll, the most live widgets at once and the most slots one tick examined.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "WidgetSandbox/hosting/feed/WidgetFeed.h"

namespace bw {
namespace {

constexpr double seatHeight = 180;
constexpr double seatGap = 12;

class Column final : public WidgetFeedSpace {
public:
    FeedRect view{0, 0, 400, 900};
    std::vector<std::shared_ptr<WidgetFeedSlot>> seats;

    FeedRect viewport() const override { return view; }
    bool isOnScreen() const override { return true; }
    std::vector<std::shared_ptr<WidgetFeedSlot>> slots(const FeedRect& rect) override {
        const auto pitch = seatHeight + seatGap;
        const auto first = static_cast<std::ptrdiff_t>(std::max(0.0, rect.minY() / pitch));
        const auto last = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(seats.size()) - 1,
                                                   static_cast<std::ptrdiff_t>(rect.maxY() / pitch));
        std::vector<std::shared_ptr<WidgetFeedSlot>> found;
        for (auto i = first; i <= last; ++i) found.push_back(seats[static_cast<std::size_t>(i)]);
        return found;
    }
};

void scrollThrough(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    double time = 0;
    auto feed = WidgetFeed::make();
    feed->now = [&] { return time; };
    feed->schedule = [](WidgetFeed::Work) {};  // the benchmark ticks once per frame itself
    feed->delay = [](double, WidgetFeed::Work) {};
    auto column = std::make_shared<Column>();
    for (std::size_t i = 0; i < count; ++i) {
        auto slot = std::make_shared<WidgetFeedSlot>();
        const double y = static_cast<double>(i) * (seatHeight + seatGap);
        slot->locate = [y] { return std::optional<FeedRect>(FeedRect{0, y, 400, seatHeight}); };
        slot->create = [] { return true; };
        slot->space = column;
        column->seats.push_back(slot);
    }
    feed->attach(column);

    const double bottom = static_cast<double>(count) * (seatHeight + seatGap) - column->view.height;
    std::int64_t peakLive = 0, peakExamined = 0, ticks = 0;
    for (auto _ : state) {
        for (int direction : {1, -1}) {
            for (double y = direction > 0 ? 0 : bottom; direction > 0 ? y <= bottom : y >= 0;
                 y += 40 * direction) {
                time += 1.0 / 60;
                column->view.y = y;
                feed->update();
                peakLive = std::max(peakLive, feed->liveCount());
                peakExamined = std::max(peakExamined, feed->lastExamined());
                ++ticks;
            }
        }
    }
    state.counters["ticks"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
    state.counters["peakLive"] = static_cast<double>(peakLive);
    state.counters["peakExamined"] = static_cast<double>(peakExamined);
}
BENCHMARK(scrollThrough)->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond);

void planOneSpace(benchmark::State& state) {
    const auto count = state.range(0);
    std::vector<WidgetFeedEntry> entries;
    for (std::int64_t i = 0; i < count; ++i)
        entries.push_back({i, FeedRect{0, static_cast<double>(i) * 192, 400, 180}, i % 3 == 0, i % 2 == 0});
    const FeedRect viewport{0, static_cast<double>(count) * 96, 400, 900};
    for (auto _ : state)
        benchmark::DoNotOptimize(WidgetFeedPlanner::plan(entries, viewport, 2400, true, WidgetFeedPolicy()));
}
BENCHMARK(planOneSpace)->Arg(64)->Arg(10000);

}  // namespace
}  // namespace bw

BENCHMARK_MAIN();
