// One widget task three ways, side by side: a local engine, a facade over the in-process loopback,
// and a facade over the real sandboxed Strandel service. Measures the round trip of an event task
// that emits a small ops batch, of a task that asks one layout query, and the throughput of large
// ops batches; the raw socket round trip on this machine is the floor. After the run the service
// path's cost is printed as a ratio to the local engine.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "WidgetSandbox/engine/BundleStamp.h"
#include "WidgetSandbox/engine/SandboxEngine.h"
#include "remote/RemoteSandboxEngine.h"
#include "bench/engine/OpsCountingDelegate.h"
#include "ipc/ServiceLauncher.h"
#include "platform/UniqueFd.h"
#include "remote/SandboxLoopbackChannel.h"
#include "remote/StrandelXPCChannel.h"
#include "tests/service/ServiceAppCopy.h"

namespace bw {
namespace {

namespace fs = std::filesystem;

// A sandbox script that runs an event's "js" member as a function of the host functions.
std::string benchBundle() {
    return BundleStamp::glue().line() + "\n" + R"JS((function (g) {
  const host = g.__host;
  g.__bwDispatch = function (kind, arg) {
    if (kind === "event") return new Function("host", JSON.parse(arg).js)(host);
    if (kind === "nextScript" || kind === "endTick") return "";
  };
})(globalThis);
)JS";
}

std::shared_ptr<const SandboxResources> benchResources() {
    static auto resources = [] {
        std::string stamp = BundleStamp::glue().line() + "\n";
        return std::make_shared<const SandboxResources>(benchBundle(), stamp + "/* renderer */",
                                                        stamp + "/* validator */", std::nullopt, std::nullopt);
    }();
    return resources;
}

// A copy of the service whose bundle carries the bench script.
std::shared_ptr<ipc::ServiceLauncher> serviceLauncher() {
    static const test::ServiceAppCopy app(*benchResources());
    static auto launcher = ipc::ServiceLauncher::make(app.root());
    return launcher;
}

enum class Road { local, loopback, service };

struct Widget {
    std::shared_ptr<OpsCountingDelegate> owner = std::make_shared<OpsCountingDelegate>(R"({"width":320})");
    std::shared_ptr<SandboxEngine> engine;

    explicit Widget(Road road) {
        SandboxConfig config(400, 300, 2, "light");
        config.cpuLimitMs = 5000;
        config.memoryLimitBytes = 256 << 20;
        if (road == Road::local) {
            engine = LocalSandboxEngine::create("<p/>", config, benchResources(), QuickJSBackend::native);
        } else {
            std::shared_ptr<SandboxRemoteChannel> channel;
            if (road == Road::loopback) {
                channel = std::make_shared<SandboxLoopbackChannel>(std::set<std::string>{}, benchResources(),
                                                                   QuickJSBackend::native);
            } else {
                channel = std::make_shared<StrandelXPCChannel>(
                    ipc::Connection::makeWithServiceName("org.bw.StrandelService", serviceLauncher()),
                    std::set<std::string>{}, QuickJSBackend::native);
            }
            engine = RemoteSandboxEngine::create(channel, {}, QuickJSBackend::native);
        }
        engine->setDelegate(owner);
        engine->start("<p/>", config);
        // One task first, so the boot is not measured.
        run(R"(host("ops", "[]"))");
    }
    ~Widget() { engine->stop("bench done"); }

    void run(const std::string& js) {
        int64_t next = owner->batches() + 1;
        std::string json = "{\"js\":";
        JSONValue::appendQuoted(js, json);
        engine->event(json + "}");
        if (!owner->waitFor(next)) std::abort();
    }
};

std::mutex resultsLock;
std::map<std::string, double> secondsPerIteration;

void record(benchmark::State& state, const std::string& name, double seconds) {
    std::lock_guard lock(resultsLock);
    secondsPerIteration[name] = seconds / double(state.iterations());
}

const char* roadName(Road road) { return road == Road::local ? "local" : road == Road::loopback ? "loopback" : "service"; }

void eventTask(benchmark::State& state, Road road) {
    Widget widget(road);
    const std::string js = R"(host("ops", '[{"op":"text","id":3,"v":"tick"},{"op":"attr","id":3,"k":"class","v":"on"}]'))";
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) widget.run(js);
    record(state, std::string("event/") + roadName(road),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
}

void queryTask(benchmark::State& state, Road road) {
    Widget widget(road);
    const std::string js = R"(host("ops", JSON.stringify([{op: "text", id: 3, v: host("query", '{"rect":3}')}])))";
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) widget.run(js);
    record(state, std::string("query/") + roadName(road),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
}

void largeOps(benchmark::State& state, Road road) {
    Widget widget(road);
    const int64_t bytes = state.range(0);
    // One text op whose value fills the batch; built once, sent every iteration.
    widget.run("globalThis.big = JSON.stringify([{op: 'text', id: 3, v: 'x'.repeat(" + std::to_string(bytes) +
               ")}]); host('ops', '[]')");
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) widget.run("host('ops', globalThis.big)");
    record(state, std::string("ops/") + roadName(road),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    state.SetBytesProcessed(state.iterations() * bytes);
}

// The floor: one byte there and back over a SEQPACKET socket pair between two threads.
void socketRoundTrip(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    UniqueFd near(fds[0]), far(fds[1]);
    std::thread echo([&] {
        char byte;
        while (::read(far.get(), &byte, 1) == 1) {
            if (::write(far.get(), &byte, 1) != 1) break;
        }
    });
    char byte = 1;
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (::write(near.get(), &byte, 1) != 1 || ::read(near.get(), &byte, 1) != 1) std::abort();
    }
    record(state, "socket", std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    ::shutdown(near.get(), SHUT_RDWR);
    echo.join();
}

BENCHMARK_CAPTURE(eventTask, local, Road::local)->UseRealTime();
BENCHMARK_CAPTURE(eventTask, loopback, Road::loopback)->UseRealTime();
BENCHMARK_CAPTURE(eventTask, service, Road::service)->UseRealTime();
BENCHMARK_CAPTURE(queryTask, local, Road::local)->UseRealTime();
BENCHMARK_CAPTURE(queryTask, loopback, Road::loopback)->UseRealTime();
BENCHMARK_CAPTURE(queryTask, service, Road::service)->UseRealTime();
BENCHMARK_CAPTURE(largeOps, local, Road::local)->Arg(4 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(largeOps, loopback, Road::loopback)->Arg(4 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(largeOps, service, Road::service)->Arg(4 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(socketRoundTrip)->UseRealTime();

}  // namespace
}  // namespace bw

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    using bw::secondsPerIteration;
    auto ratio = [](const std::string& kind) {
        auto local = secondsPerIteration.find(kind + "/local");
        if (local == secondsPerIteration.end()) return;
        std::printf("%-6s", kind.c_str());
        for (auto road : {"loopback", "service"}) {
            auto found = secondsPerIteration.find(kind + "/" + road);
            if (found != secondsPerIteration.end()) std::printf("  %s %.2fx local", road, found->second / local->second);
        }
        std::printf("  (local %.1f us per task)\n", local->second * 1e6);
    };
    std::printf("\nCost of the remote roads as a ratio to the local engine:\n");
    for (auto kind : {"event", "query", "ops"}) ratio(kind);
    if (secondsPerIteration.contains("socket"))
        std::printf("floor: raw socket round trip %.1f us\n", secondsPerIteration["socket"] * 1e6);
}
