// Connection costs between two ends in one process (sockets, reactor and delivery queues as
// between processes): synchronous round trip, asynchronous throughput, large-blob throughput.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "ipc/Connection.h"
#include "ipc/Listener.h"

using namespace bw::ipc;

namespace {

std::shared_ptr<const Interface> benchInterface() {
    static auto interface = Interface::make(
        "BenchXPC", {
                        MethodSignature::withReply("ping:reply:", {Arg::int64}, {Arg::int64}),
                        MethodSignature::message("post:", {Arg::int64, Arg::text}),
                        MethodSignature::withReply("echo:reply:", {Arg::data}, {Arg::data}),
                    });
    return interface;
}

struct Service : ListenerDelegate {
    std::shared_ptr<Connection> accepted;
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& c) override {
        auto table = std::make_shared<MethodTable>();
        table->on("ping:reply:", [](Invocation& i) { i.reply->send({i.arguments.int64(0)}); });
        table->on("post:", [](Invocation&) {});
        table->on("echo:reply:", [](Invocation& i) { i.reply->send({i.arguments.data(0)}); });
        c->setExportedInterface(benchInterface());
        c->setExportedObject(table);
        c->resume();
        accepted = c;
        return true;
    }
};

struct Pair {
    std::shared_ptr<Listener> listener = Listener::anonymous();
    std::shared_ptr<Service> service = std::make_shared<Service>();
    std::shared_ptr<Connection> client;
    std::shared_ptr<Proxy> sync, async;
    Pair() {
        listener->setDelegate(service);
        listener->resume();
        client = Connection::makeWithEndpoint(listener->endpoint());
        client->setRemoteInterface(benchInterface());
        client->resume();
        sync = client->synchronousRemoteObjectProxy(nullptr);
        async = client->remoteObjectProxy(nullptr);
    }
    ~Pair() {
        client->invalidate();
        client->queue().sync([] {});
    }
};

void SynchronousRoundTrip(benchmark::State& state) {
    Pair pair;
    int64_t n = 0;
    for (auto _ : state) pair.sync->call("ping:reply:", {n++}, [](const IpcArguments& a) { benchmark::DoNotOptimize(a); });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SynchronousRoundTrip)->UseRealTime();

void AsynchronousThroughput(benchmark::State& state) {
    Pair pair;
    const std::string text(64, 'o');
    for (auto _ : state) {
        for (int64_t i = 0; i < 1000; ++i) pair.async->send("post:", {i, text});
        // The reply comes after all the posts were delivered.
        pair.sync->call("ping:reply:", {int64_t(0)}, [](const IpcArguments&) {});
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(AsynchronousThroughput)->UseRealTime();

void LargeBlobEcho(benchmark::State& state) {
    Pair pair;
    Blob blob(std::vector<uint8_t>(size_t(state.range(0)), 0x5A));
    for (auto _ : state) pair.sync->call("echo:reply:", {blob}, [](const IpcArguments& a) { benchmark::DoNotOptimize(a); });
    // Both directions cross the connection.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(LargeBlobEcho)->Arg(64 << 10)->Arg(8 << 20)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
