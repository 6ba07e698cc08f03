// The console table as usual, plus each benchmark's median over its repetitions (or its one run),
// for the ratios a benchmark prints after the table beside its same-run baseline.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace bw::bench {

class MedianReporter : public benchmark::ConsoleReporter {
public:
    struct Sample {
        double realTime = 0;
        double cpuTime = 0;
        double bytesPerSecond = 0;
        bool operator<(const Sample& other) const { return cpuTime < other.cpuTime; }
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            auto rate = r.counters.find("bytes_per_second");
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            samples_[name].push_back(
                {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime(), rate == r.counters.end() ? 0.0 : double(rate->second)});
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // By CPU time, which a loaded machine disturbs less than wall time; all zero when the benchmark
    // did not run. Names are the function name, then "/" and the arguments if any.
    Sample median(const std::string& name) {
        auto& v = samples_[name];
        if (v.empty()) return {};
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    // By wall time, for benchmarks that wait on other threads or processes.
    double medianRealTime(const std::string& name) {
        auto& v = samples_[name];
        if (v.empty()) return 0;
        std::vector<double> times;
        for (const auto& s : v) times.push_back(s.realTime);
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

private:
    std::map<std::string, std::vector<Sample>> samples_;
};

}  // namespace bw::bench
