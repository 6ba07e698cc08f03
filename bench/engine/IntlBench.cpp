// Intl requests per second on one thread: number (a formatter per request), date with the
// per-thread cache hit and missed, date parts, compare, list and relative time.
#include <benchmark/benchmark.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <string>

#include "WidgetSandbox/engine/intl/IntlService.h"

namespace {

// Pins the process-wide default zone and locale so that results don't vary with the machine. The
// work sits in a static's initializer, so it happens once however many benchmarks call this.
void fixEnvironment() {
    static const bool once = [] {
        // adoptDefault takes ownership of the new zone, so nothing here deletes it.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        return true;
    }();
    (void)once;
}

// Sends the same request text on each iteration; one iteration is one item, so the items rate
// reads as requests per second.
void run(benchmark::State& state, const std::string& request) {
    fixEnvironment();
    // The answer is unused, and DoNotOptimize keeps the compiler from dropping work because of
    // that.
    for (auto _ : state) benchmark::DoNotOptimize(bw::IntlBridge::intlCall(request));
    state.SetItemsProcessed(state.iterations());
}

void NumberFormat(benchmark::State& state) {
    run(state, R"({"kind":"number","locale":"en-US","value":1234.5678,"opts":{"maximumFractionDigits":2}})");
}
// The one request whose locale differs from the default set in fixEnvironment.
void NumberCurrencyParts(benchmark::State& state) {
    run(state, R"({"kind":"numberParts","locale":"de-DE","value":-1234.5,"opts":{"style":"currency","currency":"EUR","signDisplay":"always"}})");
}
// The options match those of DateFormatCacheMiss except for its "n", so the gap between the two is
// mainly the cost of building a formatter.
void DateFormatCacheHit(benchmark::State& state) {
    run(state, R"({"kind":"date","locale":"en-US","value":1700000000000,"opts":{"year":"numeric","month":"long","day":"numeric","hour":"numeric","minute":"numeric"}})");
}
// Every request carries options not seen before, so each one builds a formatter.
void DateFormatCacheMiss(benchmark::State& state) {
    // Needed here because this benchmark has its own loop and doesn't go through run().
    fixEnvironment();
    long n = 0;
    for (auto _ : state) {
        // The counter lands inside "opts": the first request ends in "n":0}}, the next in "n":1}}.
        // Building the string is part of the measured time.
        const std::string request = R"({"kind":"date","locale":"en-US","value":1700000000000,"opts":{"year":"numeric","month":"long","day":"numeric","hour":"numeric","minute":"numeric","n":)" +
                                    std::to_string(n++) + "}}";
        benchmark::DoNotOptimize(bw::IntlBridge::intlCall(request));
    }
    state.SetItemsProcessed(state.iterations());
}
void DateParts(benchmark::State& state) {
    run(state, R"({"kind":"dateParts","locale":"en-US","value":1700000000000,"opts":{"year":"numeric","month":"short","day":"numeric","hour":"numeric","minute":"numeric"}})");
}
void Compare(benchmark::State& state) {
    run(state, R"({"kind":"compare","locale":"en-US","a":"item10","b":"Item9","opts":{"numeric":true,"sensitivity":"base"}})");
}
void List(benchmark::State& state) {
    run(state, R"({"kind":"list","locale":"en-US","value":["apples","pears","plums","figs"]})");
}
void Relative(benchmark::State& state) {
    run(state, R"({"kind":"relative","locale":"en-US","unit":"day","value":-3,"opts":{"numeric":"auto"}})");
}

}  // namespace

BENCHMARK(NumberFormat);
BENCHMARK(NumberCurrencyParts);
BENCHMARK(DateFormatCacheHit);
BENCHMARK(DateFormatCacheMiss);
BENCHMARK(DateParts);
BENCHMARK(Compare);
BENCHMARK(List);
BENCHMARK(Relative);
BENCHMARK_MAIN();
