// One accepted connection's side of the Strandel service: it opens at most one server (and so one
// engine), decodes the records that arrive as bytes and hands every message to that server. The
// lock guards only `server_`; it is held while the open creates the server, never while calling it.
//
// Threads: `invoke` (and through it `open` and `start`) runs on the connection's delivery queue,
// one message at a time in the client's order, as do the connection's handlers that call
// `closeServer`; `server` and `closeServer` are safe on any thread. The open, and a call without a
// server or with arguments that do not decode, are answered there at once; the engine answers its
// calls from its own thread, where the sink is called too (SandboxRemoteServer.h).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/Connection.h"
#include "remote/SandboxRemoteServer.h"

namespace bw {

class StrandelSession : public ipc::ExportedObject {
public:
    static constexpr std::string_view notSandboxed = "the widget engine service is not sandboxed";
    static constexpr std::string_view unknownBackend = "unknown widget engine backend";
    static constexpr std::string_view backendAlreadySet = "the widget engine backend is already set";

    StrandelSession(std::shared_ptr<SandboxRemoteSink> sink, bool sandboxed,
                    std::shared_ptr<const SandboxResources> resources);

    void invoke(ipc::Invocation& invocation) override;

    // None on success, else the refusal sentence.
    std::optional<std::string> open(const std::string& features, const std::string& backend);
    void start(const std::string& html, std::span<const uint8_t> config);
    // Takes the server out and closes it.
    void closeServer();
    std::shared_ptr<SandboxRemoteServer> server();

private:
    std::mutex lock_;
    std::shared_ptr<SandboxRemoteServer> server_;
    const std::shared_ptr<SandboxRemoteSink> sink_;
    const bool sandboxed_;
    const std::shared_ptr<const SandboxResources> resources_;
};

}  // namespace bw
