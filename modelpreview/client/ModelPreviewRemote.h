// The client of the Orrery service: opens a model file, sends it to the service over a cached
// connection, and calls the caller's completion exactly once with the payload bytes (undecoded) or
// an error.
//
// Threads: `importModel` may be called from any thread. The remote's own serial queue owns the
// connection and the table of pending calls; replies, error handlers, connection handlers and
// deadlines only post to it, and every completion but `unavailable` and `unreadable` (which run on
// the caller's thread before `importModel` returns) runs there. Whichever of reply, error handler
// (the service died or the message could not be sent), invalidation or deadline takes a call's entry
// from the table first completes it.
// The handlers hold the remote weakly: a remote released with calls pending never completes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "ipc/Blob.h"
#include "ipc/Connection.h"
#include "ipc/ServiceLauncher.h"
#include "modelpreview/client/ModelPreviewRemoteError.h"
#include "platform/Clock.h"
#include "platform/Expected.h"
#include "platform/SerialQueue.h"

namespace bw {

struct ModelPreviewRemoteOptions {
    // Launches the service; nullptr: the launcher of the application this process runs in.
    std::shared_ptr<ipc::ServiceLauncher> launcher;
    // Makes the connection instead of the launcher (an in-process service, for instance).
    std::function<std::shared_ptr<ipc::Connection>()> makeConnection;
    // Measures the reply deadlines; nullptr: the system clock.
    const Clock* clock = nullptr;
};

class ModelPreviewRemote : public std::enable_shared_from_this<ModelPreviewRemote> {
public:
    using Result = Expected<ipc::Blob, ModelPreviewRemoteError>;
    using Completion = std::function<void(Result)>;

    using Options = ModelPreviewRemoteOptions;

    // serviceName none disables the remote; timeout is the reply deadline of each call, in seconds.
    static std::shared_ptr<ModelPreviewRemote> make(std::optional<std::string> serviceName, double timeout,
                                                    Options options = {});
    // The service embedded in this process's application, with the client timeout; made on first use.
    static const std::shared_ptr<ModelPreviewRemote>& shared();
    // The bundle identifier of `<application>/Contents/XPCServices/Orrery.xpc`, or none.
    static std::optional<std::string> embeddedServiceName(const std::filesystem::path& applicationDirectory);

    ~ModelPreviewRemote();

    const std::optional<std::string>& serviceName() const { return serviceName_; }
    bool isAvailable() const { return serviceName_.has_value(); }

    // Starts one import and returns at once.
    void importModel(const std::string& path, const std::string& fileExtension, Completion completion);

private:
    struct Pending {
        ipc::FileHandle file;
        std::shared_ptr<ipc::Connection> connection;
        Completion completion;
    };

    ModelPreviewRemote(std::optional<std::string> serviceName, double timeout, Options options);

    void send(ipc::FileHandle file, const std::string& fileExtension, Completion completion);
    std::shared_ptr<ipc::Connection> activeConnection();
    void complete(uint64_t id, std::optional<ipc::Blob> payload, std::optional<std::string> error);
    void expire(uint64_t id);
    void dropConnection(const ipc::Connection* connection);
    std::optional<Pending> takePending(uint64_t id);
    static void finish(Pending pending, Result result);

    const std::optional<std::string> serviceName_;
    const double timeout_;
    Options options_;
    std::unique_ptr<SerialQueue> queue_;
    // Only on the queue.
    std::shared_ptr<ipc::Connection> connection_;
    std::unordered_map<uint64_t, Pending> pending_;
    uint64_t nextId_ = 1;
};

}  // namespace bw
