// The client end of a remote engine in the Strandel service: one connection, one engine. Each
// channel operation becomes one message; the service's messages come back through the receiver,
// the first place in the client that reads data from the service, which decodes them as hostile
// input. Every way the connection can end reaches the sink exactly once, as `remoteDied` (the
// service refused the open) or `remoteDisconnected`.
//
// Threads: the channel is made, attached and used on the facade's thread, as `SandboxRemoteChannel`
// says; every message and call only queues a frame and returns. The receiver runs on the
// connection's delivery queue: it calls the sink there in the order the service sent, and answers
// the engine's queries there synchronously. Call completions arrive on that queue too, or on the
// caller's thread, at once, when the connection has no proxy to give. The end reaches the sink
// from the connection's queue (its handlers, the open's refusal) or from the open time-out queue;
// the receiver's lock lets only the first through. `bind` and `markGone` may come from any thread.
// Destruction on any thread; `install` any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "remote/SandboxRemoteChannel.h"
#include "ipc/Connection.h"
#include "remote/StrandelXPCInterface.h"

namespace bw {

class StrandelXPCChannel : public SandboxRemoteChannel {
public:
    // Lets the first of competing callbacks act.
    class Once {
    public:
        bool claim() {
            std::lock_guard lock(mutex_);
            return !std::exchange(done_, true);
        }

    private:
        std::mutex mutex_;
        bool done_ = false;
    };

    class Receiver : public ipc::ExportedObject {
    public:
        void invoke(ipc::Invocation& invocation) override;
        // Binds the sink; false (and nothing bound) when the remote engine has already ended.
        bool bind(const std::shared_ptr<SandboxRemoteSink>& sink);
        // Ends the remote engine for this client; only the first call reaches the sink.
        void markGone(std::optional<std::string> reason);

    private:
        std::shared_ptr<SandboxRemoteSink> deliverable();
        void deliver(SandboxRemoteSink& sink, ipc::Invocation& invocation);
        static void malformed(SandboxRemoteSink& sink, std::string_view selector);

        std::mutex lock_;
        std::weak_ptr<SandboxRemoteSink> sink_;
        bool gone_ = false;
    };

    // Over a connection not yet resumed; `openTimeout` in seconds.
    StrandelXPCChannel(std::shared_ptr<ipc::Connection> connection, std::set<std::string> features,
                       QuickJSBackend backend, double openTimeout = StrandelXPCInterface::openTimeoutSeconds);
    ~StrandelXPCChannel() override;

    void attach(const std::shared_ptr<SandboxRemoteSink>& sink) override;
    BW_HOST_TO_ENGINE_MESSAGES(BW_REMOTE_OVERRIDE)
    BW_HOST_TO_ENGINE_FLAG_MESSAGES(BW_REMOTE_FLAG_OVERRIDE)
    BW_HOST_TO_ENGINE_CALLS(BW_REMOTE_CALL_OVERRIDE)
    void close() override;

    const std::shared_ptr<ipc::Connection>& connection() const { return connection_; }

private:
    void send(std::string_view selector, std::vector<ipc::IpcValue> arguments);
    template <typename Reply>
    void call(std::string_view selector, std::vector<ipc::IpcValue> arguments, Reply fallback,
              std::function<void(Reply)> completion);

    std::shared_ptr<ipc::Connection> connection_;
    std::shared_ptr<Receiver> receiver_;
    const std::set<std::string> features_;
    const QuickJSBackend backend_;
    const double openTimeout_;
    std::shared_ptr<ipc::Proxy> proxy_;
};

namespace StrandelXPC {
// The bundle identifier of `<application>/Contents/XPCServices/StrandelService.xpc`, or none.
std::optional<std::string> embeddedServiceName(const std::filesystem::path& applicationDirectory);
// Makes every engine hosts make from now on a remote engine in the named service; false (and nothing changed)
// without a name.
bool install(std::optional<std::string> serviceName);
}  // namespace StrandelXPC

}  // namespace bw
