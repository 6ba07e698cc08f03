// Connection costs between two ends in one process (sockets, reactor and delivery queues as
// between processes): synchronous round trip, asynchronous throughput, large-blob throughput.
// The floor of a round trip is a bare SOCK_SEQPACKET ping-pong with a child process, measured in
// the same run and printed beside it.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "bench/MedianReporter.h"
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

// A child process echoes each datagram back until the socket ends.
void RawSocketRoundTrip(benchmark::State& state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(sv[0]);
        uint8_t buffer[256];
        for (;;) {
            const ssize_t n = ::recv(sv[1], buffer, sizeof buffer, 0);
            if (n <= 0 || ::send(sv[1], buffer, size_t(n), MSG_NOSIGNAL) != n) ::_exit(0);
        }
    }
    ::close(sv[1]);
    // About the size of a small call's frame.
    uint8_t message[48] = {1};
    uint8_t reply[256];
    for (auto _ : state) {
        if (::send(sv[0], message, sizeof message, MSG_NOSIGNAL) != ssize_t(sizeof message) ||
            ::recv(sv[0], reply, sizeof reply, 0) != ssize_t(sizeof message)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    ::close(sv[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RawSocketRoundTrip)->UseRealTime();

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

// Prints the round trip as a ratio to the raw socket's after the table (medians of wall times).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bw::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double call = reporter.medianRealTime("SynchronousRoundTrip");
    const double raw = reporter.medianRealTime("RawSocketRoundTrip");
    if (call > 0 && raw > 0)
        std::printf("SynchronousRoundTrip %.1f us, RawSocketRoundTrip %.1f us, ratio %.2f (target at most 1.50)\n",
                    call / 1000, raw / 1000, call / raw);
    benchmark::Shutdown();
}
