// The boxed engine against the native one on the same scripts (boxed/native time ratio per script, beside
// the ratio it should stay within), the native one against plain QuickJS-ng built from the same sources
// without the patch series (native/plain, beside its bound), the host-call rate of each, and the cost of a
// box: creation time and the resident memory of an idle box. The first-run cases do the same for a fresh
// process's first evaluation of each script (engine creation, setup and one run), as a widget's boot is.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "WidgetSandbox/runtime/box/qjsbox_host.h"
#include "bench/plain/PlainQuickJS.h"
#include "bench/runtime/EngineScripts.h"

namespace {

using bw::bench::Script;

const Script hostCalls = {
    "host-calls", "function run() { let n = 0; for (let i = 0; i < 10000; i++) n += __host('now', i).length; return n; }"};
constexpr double hostCallsPerRun = 10000;
// The most a script may take boxed, as a multiple of its native time.
constexpr double targetRatio = 1.3;
// The most a script may take natively, as a multiple of its time on plain QuickJS-ng.
constexpr double plainTargetRatio = 1.05;
constexpr int memoryLimit = 256 << 20;
constexpr int maxStack = 0x600000;

std::unique_ptr<bw::QuickJSContext> context(bw::QuickJSBackend backend, const Script& script) {
    auto js = std::make_unique<bw::QuickJSContext>(memoryLimit, maxStack, backend);
    js->registerFunction("__host", [](const std::vector<std::string>& args) {
        return bw::HostReturn::string(args.empty() ? std::string() : args[0]);
    });
    if (!js->evaluate(script.setup, "bench.js")) return nullptr;
    return js;
}

// The thread's CPU time: every engine runs the script on the calling thread, and on a loaded machine
// the wall clock also counts the time other processes had the CPU.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double secondsPerRun(bw::QuickJSContext& js) {
    const double start = threadSeconds();
    benchmark::DoNotOptimize(js.call("run", {}));
    return threadSeconds() - start;
}

double secondsPerRun(bw_plain_engine* plain) {
    const double start = threadSeconds();
    benchmark::DoNotOptimize(bw_plain_run(plain));
    return threadSeconds() - start;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Each iteration runs the script once on each engine, one after the other, so a loaded machine slows all
// three alike; the counters give the median CPU times and their ratios. One untimed run each first: the
// first run of a script also grows the heaps, which the later ones reuse.
void sideBySide(benchmark::State& state, const Script& script) {
    std::unique_ptr<bw_plain_engine, void (*)(bw_plain_engine*)> plain(
        bw_plain_new(script.setup, memoryLimit, maxStack), bw_plain_free);
    auto native = context(bw::QuickJSBackend::native, script);
    auto boxed = context(bw::QuickJSBackend::boxed, script);
    if (!plain || !native || !boxed) {
        state.SkipWithError("setup failed");
        return;
    }
    secondsPerRun(plain.get());
    secondsPerRun(*native);
    secondsPerRun(*boxed);
    std::vector<double> plainTimes, nativeTimes, boxedTimes;
    for (auto _ : state) {
        plainTimes.push_back(secondsPerRun(plain.get()));
        nativeTimes.push_back(secondsPerRun(*native));
        boxedTimes.push_back(secondsPerRun(*boxed));
    }
    const double plainTime = median(plainTimes), nativeTime = median(nativeTimes), boxedTime = median(boxedTimes);
    state.counters["plain_ms"] = plainTime * 1e3;
    state.counters["native_ms"] = nativeTime * 1e3;
    state.counters["boxed_ms"] = boxedTime * 1e3;
    state.counters["native/plain"] = nativeTime / plainTime;
    state.counters["boxed/native"] = boxedTime / nativeTime;
    state.counters["target"] = targetRatio;
    state.counters["plain_target"] = plainTargetRatio;
    state.counters["met"] = nativeTime / plainTime <= plainTargetRatio && boxedTime / nativeTime <= targetRatio ? 1 : 0;
    if (std::string(script.name) == "host-calls") {
        state.counters["native_calls/s"] = hostCallsPerRun / nativeTime;
        state.counters["boxed_calls/s"] = hostCallsPerRun / boxedTime;
    }
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// What one fresh process measured for its first evaluation; the faults count the pages the kernel put in,
// populated ones included.
struct FirstRun {
    double seconds = 0;
    long faults = 0;
};

// The child's side, "--first-run=ENGINE:INDEX": one engine, the script's setup and one run, then the CPU time
// and page faults of the calling thread on stdout.
int firstRunChild(const std::string& engine, const Script& script) {
    const double start = threadSeconds();
    const long faultsBefore = minorFaults();
    bool ok = false;
    if (engine == "plain") {
        bw_plain_engine* plain = bw_plain_new(script.setup, memoryLimit, maxStack);
        ok = plain && bw_plain_run(plain) == 0;
        const double seconds = threadSeconds() - start;
        const long faults = minorFaults() - faultsBefore;
        if (ok) std::printf("%.9f %ld\n", seconds, faults);
        bw_plain_free(plain);
        return ok ? 0 : 1;
    }
    auto backend = bw::quickJSBackendFromRaw(engine);
    if (!backend) return 2;
    auto js = context(*backend, script);
    ok = js && js->call("run", {});
    const double seconds = threadSeconds() - start;
    const long faults = minorFaults() - faultsBefore;
    if (ok) std::printf("%.9f %ld\n", seconds, faults);
    return ok ? 0 : 1;
}

// Runs this executable again as a first-run child: a new process, so no heap or cache is warm.
std::optional<FirstRun> firstRunInChild(const char* engine, size_t index) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return std::nullopt;
    self[length] = 0;
    const std::string command = "'" + std::string(self) + "' --first-run=" + engine + ":" + std::to_string(index);
    FILE* child = popen(command.c_str(), "r");
    if (!child) return std::nullopt;
    FirstRun run;
    const bool read = std::fscanf(child, "%lf %ld", &run.seconds, &run.faults) == 2;
    const bool exited = pclose(child) == 0;
    if (!read || !exited) return std::nullopt;
    return run;
}

// Each iteration starts one fresh process per engine, in turns, so a loaded machine slows all three alike.
void firstRun(benchmark::State& state, size_t index) {
    std::vector<double> plainTimes, nativeTimes, boxedTimes;
    std::vector<double> plainFaults, nativeFaults;
    for (auto _ : state) {
        auto plain = firstRunInChild("plain", index);
        auto native = firstRunInChild("native", index);
        auto boxed = firstRunInChild("boxed", index);
        if (!plain || !native || !boxed) {
            state.SkipWithError("a first run failed");
            return;
        }
        plainTimes.push_back(plain->seconds);
        nativeTimes.push_back(native->seconds);
        boxedTimes.push_back(boxed->seconds);
        plainFaults.push_back(static_cast<double>(plain->faults));
        nativeFaults.push_back(static_cast<double>(native->faults));
    }
    const double plainTime = median(plainTimes), nativeTime = median(nativeTimes), boxedTime = median(boxedTimes);
    state.counters["plain_ms"] = plainTime * 1e3;
    state.counters["native_ms"] = nativeTime * 1e3;
    state.counters["boxed_ms"] = boxedTime * 1e3;
    state.counters["plain_faults"] = median(plainFaults);
    state.counters["native_faults"] = median(nativeFaults);
    state.counters["native/plain"] = nativeTime / plainTime;
    state.counters["boxed/native"] = boxedTime / nativeTime;
    state.counters["target"] = targetRatio;
    state.counters["plain_target"] = plainTargetRatio;
    state.counters["met"] = nativeTime / plainTime <= plainTargetRatio && boxedTime / nativeTime <= targetRatio ? 1 : 0;
}

void boxCreation(benchmark::State& state) {
    for (auto _ : state) {
        qjsbox_box* box = qjsbox_new(nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(box);
        qjsbox_free(box);
    }
}

size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * 4096;
}

// Resident memory added by each idle box (created with the default options, nothing evaluated).
void idleBoxResidentMemory(benchmark::State& state) {
    constexpr int boxes = 20;
    double perBox = 0;
    for (auto _ : state) {
        std::vector<qjsbox_box*> held;
        size_t before = residentBytes();
        for (int i = 0; i < boxes; i++) held.push_back(qjsbox_new(nullptr, nullptr, nullptr));
        perBox = static_cast<double>(residentBytes() - before) / boxes;
        for (qjsbox_box* box : held) qjsbox_free(box);
    }
    state.counters["resident_KiB_per_box"] = perBox / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view childFlag = "--first-run=";
    if (argc == 2 && std::string_view(argv[1]).starts_with(childFlag)) {
        const std::string which(argv[1] + childFlag.size());
        const size_t colon = which.find(':');
        const size_t index = colon == std::string::npos ? std::size(bw::bench::engineScripts)
                                                        : std::strtoul(which.c_str() + colon + 1, nullptr, 10);
        if (index >= std::size(bw::bench::engineScripts)) return 2;
        return firstRunChild(which.substr(0, colon), bw::bench::engineScripts[index]);
    }
    if (bw::isBoxedAvailable()) {
        std::vector<Script> scripts(std::begin(bw::bench::engineScripts), std::end(bw::bench::engineScripts));
        scripts.push_back(hostCalls);
        for (const Script& script : scripts)
            benchmark::RegisterBenchmark(("BoxVsNative/" + std::string(script.name)).c_str(), sideBySide, script)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(2);
        for (size_t i = 0; i < std::size(bw::bench::engineScripts); ++i)
            benchmark::RegisterBenchmark(("FirstRun/" + std::string(bw::bench::engineScripts[i].name)).c_str(),
                                         firstRun, i)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(7);
        benchmark::RegisterBenchmark("Box/creation", boxCreation)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("Box/idle-resident-memory", idleBoxResidentMemory)->Iterations(3);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
