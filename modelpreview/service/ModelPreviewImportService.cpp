/*
 * Runs model imports one at a time and answers each with the encoded payload or an error name. A
 * connection's method table hands a request to importModel(), which queues it on queue_; there
 * performImport() checks, copies, imports and encodes, and its result goes out through the reply.
 * Time limits run on a second queue, because queue_ is busy for as long as an import lasts. The
 * environment's functions stand between this code and the process, and the constructor fills in
 * those left empty.
 */
#include "modelpreview/service/ModelPreviewImportService.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "ipc/SandboxSelfCheck.h"
#include "modelpreview/ModelPreviewFormat.h"
#include "modelpreview/client/OrreryInterface.h"
#include "modelpreview/import/ModelPreviewImporter.h"
#include "modelpreview/service/ModelCopy.h"
#include "platform/SecureRandom.h"

namespace bw {

namespace {

// A relative or empty TMPDIR is ignored, so the work folder does not depend on the current
// directory.
std::filesystem::path temporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

// The error_code overload reports file system errors without throwing, which matters because a
// destructor calls this. A path that does not exist is no error.
void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// A random version 4 UUID in its canonical text form.
std::optional<std::string> uuidText() {
    auto bytes = secureRandomBytes(16);
    if (!bytes) return std::nullopt;
    auto& b = *bytes;
    // The upper four bits of byte 6 become the version, 4, and the top two bits of byte 8 become
    // the variant, binary 10: 0xFF turns into 0x4F and 0xBF respectively.
    b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the closing NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return std::string(text);
}

}  // namespace

void ModelPreviewImportService::run(double timeout, Environment environment) {
    auto service = make(timeout, ModelPreviewLimits::standard(), std::move(environment));
    auto listener = ipc::Listener::service();
    listener->setDelegate(service);
    listener->resume();
    // run() is declared noreturn, so the process must end here should resume() ever return.
    std::exit(1);
}

// The constructor is private, so std::make_shared cannot call it. The object must be owned by a
// shared_ptr, since requests and connections call shared_from_this().
std::shared_ptr<ModelPreviewImportService> ModelPreviewImportService::make(double timeout, ModelPreviewLimits limits,
                                                                           Environment environment) {
    return std::shared_ptr<ModelPreviewImportService>(
        new ModelPreviewImportService(timeout, limits, std::move(environment)));
}

// environment_ is declared before the queues and so is initialised first; they read the clock from
// it because the parameter has been moved from by then.
ModelPreviewImportService::ModelPreviewImportService(double timeout, ModelPreviewLimits limits, Environment environment)
    : timeout_(timeout),
      limits_(limits),
      environment_(std::move(environment)),
      queue_("bw.orrery.import", QualityOfService::defaultClass, environment_.clock),
      watchdogQueue_("bw.orrery.watchdog", QualityOfService::defaultClass, environment_.clock) {
    if (environment_.workDirectory.empty()) environment_.workDirectory = temporaryDirectory() / "model-preview-import";
    if (!environment_.isSandboxed) environment_.isSandboxed = [] { return ipc::SandboxSelfCheck::isSandboxed(); };
    if (!environment_.importer)
        environment_.importer = [](const std::filesystem::path& model, const ModelPreviewLimits& limits) {
            ModelPreviewImporter::ImportNotes notes;
            auto payload = ModelPreviewImporter::importPayload(model, limits, notes);
            // The reply carries only the payload or an error's name; what the model lost on the way goes
            // to standard error, which the launcher collects into the client's log. The service is handed
            // the model file alone, so a model's side files (material libraries, textures, other layers)
            // are never beside it here.
            for (const auto& library : notes.missingLibraries)
                std::fprintf(stderr, "material library not found: %s\n", library.c_str());
            for (const auto& texture : notes.extraction.unopenedTextures)
                std::fprintf(stderr, "texture not opened: %s\n", texture.c_str());
            for (const auto& skipped : notes.skipped) std::fprintf(stderr, "not followed: %s\n", skipped.c_str());
            return payload;
        };
    // _exit() runs no destructors, so the request's folder stays behind; the next service built on
    // the same work directory removes it.
    if (!environment_.watchdogExpired) environment_.watchdogExpired = [] { ::_exit(1); };
    // Must come after the default path is filled in. Two live services must not share a work
    // directory, since building the second deletes the first one's copies.
    removeQuietly(environment_.workDirectory);
}

bool ModelPreviewImportService::shouldAcceptNewConnection(ipc::Listener&,
                                                          const std::shared_ptr<ipc::Connection>& connection) {
    auto methods = std::make_shared<ipc::MethodTable>();
    // The handler holds the service, which therefore lives at least as long as the method table.
    methods->on(std::string(OrreryInterface::importSelector), [self = shared_from_this()](ipc::Invocation& call) {
        std::shared_ptr<ipc::Reply> reply = call.reply;
        self->importModel(call.arguments.file(0), call.arguments.text(1),
                          [reply](std::optional<ipc::Blob> payload, std::optional<std::string> error) {
                              reply->send({std::move(payload), std::move(error)});
                          });
    });
    connection->setExportedInterface(OrreryInterface::make());
    connection->setExportedObject(methods);
    connection->resume();
    return true;
}

void ModelPreviewImportService::importModel(ipc::FileHandle file, std::string fileExtension, Reply reply) {
    // The captured self keeps the service alive while the request waits. The lambda is mutable
    // because it closes the file, drops self and moves from the result.
    queue_.async([self = shared_from_this(), file = std::move(file), fileExtension = std::move(fileExtension),
                  reply = std::move(reply)]() mutable {
        // The copy's folder is already removed when this returns, so the caller gets the reply
        // after the clean-up.
        auto result = self->performImport(file, fileExtension);
        file.close();
        // The queue lets go of the service before the reply, so that a caller who drops it once answered
        // destroys it on its own thread and not on this queue, which cannot wait for itself.
        self.reset();
        if (result) {
            reply(ipc::Blob(std::move(*result)), std::nullopt);
        } else {
            reply(std::nullopt, std::string(caseName(result.error())));
        }
    });
}

// The callback is copied into the timer, which thus needs no reference to the service. The caller
// must cancel the returned handle once the guarded step is over.
std::shared_ptr<SerialQueue::Scheduled> ModelPreviewImportService::armWatchdog() {
    auto expired = environment_.watchdogExpired;
    return watchdogQueue_.after(timeout_, [expired] { expired(); });
}

Expected<std::vector<std::uint8_t>, ModelPreviewImportError> ModelPreviewImportService::performImport(
    const ipc::FileHandle& file, const std::string& fileExtension) {
    if (!environment_.isSandboxed()) return unexpected(ModelPreviewImportError::notSandboxed);
    const std::string extension = ModelPreviewFormat::lowercased(fileExtension);
    // The extension becomes part of the copy's file name below, so only one from the supported set
    // may pass.
    if (!ModelPreviewFormat::supportedExtensions().contains(extension))
        return unexpected(ModelPreviewImportError::unsupportedFormat);

    auto name = uuidText();
    if (!name) return unexpected(ModelPreviewImportError::failed);
    const auto folder = environment_.workDirectory / *name;
    const auto model = folder / ("model." + extension);
    // Set up before the folder is created, so each later return, and an exception too, removes the
    // folder with whatever is in it.
    struct FolderRemoval {
        std::filesystem::path folder;
        ~FolderRemoval() { removeQuietly(folder); }
    } removal{folder};
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return unexpected(ModelPreviewImportError::failed);

    // Neither the copy nor the import may hold the queue for ever: a read that never returns meets
    // the watchdog, a copy that only trickles meets its deadline between chunks.
    const Clock& clock = environment_.clock ? *environment_.clock : Clock::system();
    const double copyDeadline = clock.mediaTime() + timeout_;
    auto copyWatchdog = armWatchdog();
    auto copied = ModelCopy::copyModel(file.fd(), model, limits_.maxFileSize,
                                       [&] { return clock.mediaTime() > copyDeadline; });
    copyWatchdog->cancel();
    // copyModel() returns an error or nothing, so a value here means that the copy failed.
    if (copied) return unexpected(*copied);

    // The import gets a full timeout of its own, however long the copy took: with a timeout of 10
    // seconds, a request may run for nearly 20. Encoding falls under this watchdog as well.
    auto watchdog = armWatchdog();
    Expected<std::vector<std::uint8_t>, ModelPreviewImportError> result = unexpected(ModelPreviewImportError::failed);
    try {
        auto payload = environment_.importer(model, limits_);
        if (payload) {
            result = payload->encoded();
        } else {
            result = unexpected(payload.error());
        }
    } catch (const std::exception&) {
        // Memory refused under the address-space limit, above all.
        result = unexpected(ModelPreviewImportError::failed);
    }
    // Placed after the catch block, so that an import that threw also disarms the watchdog;
    // otherwise it would end the process during a later request.
    watchdog->cancel();
    return result;
}

}  // namespace bw
