// The Orrery service: accepts the connections its launcher hands it and runs every import request
// alone, in arrival order, on one serial import queue: sandbox check, extension check, a private
// copy of the file in a per-request folder under the size limit, import and extraction under a
// watchdog that ends the process when they overrun, encoding, clean-up, and one reply: the encoded
// payload or the case name of the error. The copy has a watchdog of its own, so a file that stalls
// cannot hold the queue for ever.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/Blob.h"
#include "ipc/IpcValue.h"
#include "ipc/Listener.h"
#include "modelpreview/ModelPreviewImportError.h"
#include "modelpreview/ModelPreviewLimits.h"
#include "modelpreview/ModelPreviewPayload.h"
#include "platform/Clock.h"
#include "platform/Expected.h"
#include "platform/SerialQueue.h"

namespace bw {

using ModelPreviewImporterFunction = std::function<Expected<ModelPreviewPayload, ModelPreviewImportError>(
    const std::filesystem::path& model, const ModelPreviewLimits& limits)>;

// What the service relies on of its process; every empty member takes the real one.
struct ModelPreviewImportEnvironment {
    std::filesystem::path workDirectory;    // "model-preview-import" in the temporary directory
    std::function<bool()> isSandboxed;      // the sandbox self-check
    ModelPreviewImporterFunction importer;  // import and extraction of the copied model
    std::function<void()> watchdogExpired;  // ends the process with status 1
    const Clock* clock = nullptr;           // measures the watchdogs and the copy's deadline
};

class ModelPreviewImportService : public ipc::ListenerDelegate,
                                  public std::enable_shared_from_this<ModelPreviewImportService> {
public:
    // The reply: the payload bytes and no text, or no bytes and the error's case name.
    using Reply = std::function<void(std::optional<ipc::Blob> payload, std::optional<std::string> error)>;

    using Environment = ModelPreviewImportEnvironment;

    // Serves the connections of the process's service listener; never returns.
    [[noreturn]] static void run(double timeout, Environment environment = {});

    // Removes the work folder and whatever an earlier, killed process left in it.
    static std::shared_ptr<ModelPreviewImportService> make(double timeout, ModelPreviewLimits limits,
                                                           Environment environment = {});

    bool shouldAcceptNewConnection(ipc::Listener& listener, const std::shared_ptr<ipc::Connection>& connection) override;

    // Queues one request and returns at once. The file is closed before the reply.
    void importModel(ipc::FileHandle file, std::string fileExtension, Reply reply);

    double timeout() const { return timeout_; }
    const ModelPreviewLimits& limits() const { return limits_; }
    const std::filesystem::path& workDirectory() const { return environment_.workDirectory; }

private:
    ModelPreviewImportService(double timeout, ModelPreviewLimits limits, Environment environment);

    Expected<std::vector<std::uint8_t>, ModelPreviewImportError> performImport(const ipc::FileHandle& file,
                                                                               const std::string& fileExtension);
    std::shared_ptr<SerialQueue::Scheduled> armWatchdog();

    const double timeout_;
    const ModelPreviewLimits limits_;
    Environment environment_;
    SerialQueue queue_;
    SerialQueue watchdogQueue_;
};

}  // namespace bw
