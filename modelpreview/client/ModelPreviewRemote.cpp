#include "modelpreview/client/ModelPreviewRemote.h"

#include <fcntl.h>

#include "ipc/ServiceBundle.h"
#include "modelpreview/client/OrreryInterface.h"
#include "platform/ThreadCheck.h"

namespace bw {

using Kind = ModelPreviewRemoteError::Kind;

std::shared_ptr<ModelPreviewRemote> ModelPreviewRemote::make(std::optional<std::string> serviceName, double timeout,
                                                             Options options) {
    return std::shared_ptr<ModelPreviewRemote>(new ModelPreviewRemote(std::move(serviceName), timeout, std::move(options)));
}

const std::shared_ptr<ModelPreviewRemote>& ModelPreviewRemote::shared() {
    static const std::shared_ptr<ModelPreviewRemote> remote = [] {
        auto launcher = ipc::ServiceLauncher::shared();
        Options options;
        options.launcher = launcher;
        return make(embeddedServiceName(launcher->applicationDirectory()), OrreryInterface::clientTimeout, options);
    }();
    return remote;
}

std::optional<std::string> ModelPreviewRemote::embeddedServiceName(const std::filesystem::path& applicationDirectory) {
    auto bundle = ipc::ServiceBundle::open(applicationDirectory / "Contents" / "XPCServices" /
                                           std::string(OrreryInterface::bundleName));
    if (!bundle || bundle->bundleIdentifier.empty()) return std::nullopt;
    return bundle->bundleIdentifier;
}

ModelPreviewRemote::ModelPreviewRemote(std::optional<std::string> serviceName, double timeout, Options options)
    : serviceName_(std::move(serviceName)),
      timeout_(timeout),
      options_(std::move(options)),
      queue_(std::make_unique<SerialQueue>("bw.modelpreview.client", QualityOfService::defaultClass, options_.clock)) {}

ModelPreviewRemote::~ModelPreviewRemote() {
    // Nobody can complete the calls still pending; the service need not stay for them.
    if (connection_) connection_->invalidate();
}

void ModelPreviewRemote::importModel(const std::string& path, const std::string& fileExtension,
                                     Completion completion) {
    if (!serviceName_) {
        completion(unexpected(ModelPreviewRemoteError::of(Kind::unavailable)));
        return;
    }
    // Not blocking: opening a named pipe would otherwise wait for a writer, past any deadline. The
    // service refuses everything but regular files anyway.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        completion(unexpected(ModelPreviewRemoteError::of(Kind::unreadable)));
        return;
    }
    ipc::FileHandle file(std::move(fd));
    queue_->async([self = shared_from_this(), file, fileExtension, completion = std::move(completion)]() mutable {
        self->send(std::move(file), fileExtension, std::move(completion));
    });
}

void ModelPreviewRemote::send(ipc::FileHandle file, const std::string& fileExtension, Completion completion) {
    checkOn(*queue_, "ModelPreviewRemote");
    const uint64_t id = nextId_++;
    auto connection = activeConnection();
    pending_.emplace(id, Pending{file, connection, std::move(completion)});
    std::weak_ptr<ModelPreviewRemote> weak = weak_from_this();
    // Armed before the message leaves, so the deadline counts from the moment the service can see it.
    queue_->after(timeout_, [weak, id] {
        if (auto self = weak.lock()) self->expire(id);
    });

    auto proxy = connection->remoteObjectProxy([weak, id](ipc::ConnectionError) {
        if (auto self = weak.lock()) {
            self->queue_->async([weak, id] {
                if (auto self = weak.lock())
                    if (auto entry = self->takePending(id))
                        finish(std::move(*entry), unexpected(ModelPreviewRemoteError::of(Kind::connection)));
            });
        }
    });
    if (!proxy || !proxy->conformsTo(OrreryInterface::protocolName)) {
        if (auto entry = takePending(id))
            finish(std::move(*entry), unexpected(ModelPreviewRemoteError::of(Kind::connection)));
        return;
    }
    proxy->call(OrreryInterface::importSelector, {file, fileExtension}, [weak, id](const ipc::IpcArguments& reply) {
        auto payload = reply.optionalData(0);
        auto error = reply.optionalText(1);
        if (auto self = weak.lock()) {
            self->queue_->async([weak, id, payload = std::move(payload), error = std::move(error)]() mutable {
                if (auto self = weak.lock()) self->complete(id, std::move(payload), std::move(error));
            });
        }
    });
}

std::shared_ptr<ipc::Connection> ModelPreviewRemote::activeConnection() {
    checkOn(*queue_, "ModelPreviewRemote");
    if (connection_) return connection_;
    std::shared_ptr<ipc::Connection> connection =
        options_.makeConnection ? options_.makeConnection()
                                : ipc::Connection::makeWithServiceName(*serviceName_, options_.launcher);
    connection->setRemoteInterface(OrreryInterface::make());
    std::weak_ptr<ModelPreviewRemote> weakSelf = weak_from_this();
    std::weak_ptr<ipc::Connection> weakConnection = connection;
    // No interruption handler: an interruption keeps the connection, and the calls that were in flight
    // when the service died each get their error handler and complete with `connection` there. Failing
    // every call of the connection on the interruption would also fail calls sent since, which the
    // relaunched service answers.
    // The connection is named by a weak reference, never by its address: once it is freed, a new
    // connection can take the same address, and its calls must not fail with the old one's.
    // While any call still holds the old connection, the reference locks.
    connection->setInvalidationHandler([weakSelf, weakConnection] {
        if (auto self = weakSelf.lock()) {
            self->queue_->async([weakSelf, weakConnection] {
                auto self = weakSelf.lock();
                auto connection = weakConnection.lock();
                if (!self || !connection) return;
                self->dropConnection(connection.get());
                if (self->connection_ == connection) self->connection_.reset();
            });
        }
    });
    connection->resume();
    connection_ = connection;
    return connection;
}

void ModelPreviewRemote::complete(uint64_t id, std::optional<ipc::Blob> payload, std::optional<std::string> error) {
    checkOn(*queue_, "ModelPreviewRemote");
    auto entry = takePending(id);
    if (!entry) return;  // already ended by its deadline or the connection
    if (payload) {
        finish(std::move(*entry), std::move(*payload));
    } else {
        finish(std::move(*entry), unexpected(ModelPreviewRemoteError::service(error.value_or(""))));
    }
}

void ModelPreviewRemote::expire(uint64_t id) {
    checkOn(*queue_, "ModelPreviewRemote");
    auto entry = takePending(id);
    if (!entry) return;
    auto connection = entry->connection;
    finish(std::move(*entry), unexpected(ModelPreviewRemoteError::of(Kind::timeout)));
    // The invalidation handler then fails the other calls on this connection.
    connection->invalidate();
    if (connection_ == connection) connection_.reset();
}

void ModelPreviewRemote::dropConnection(const ipc::Connection* connection) {
    checkOn(*queue_, "ModelPreviewRemote");
    std::vector<Pending> dropped;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.connection.get() == connection) {
            dropped.push_back(std::move(it->second));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& entry : dropped) finish(std::move(entry), unexpected(ModelPreviewRemoteError::of(Kind::connection)));
}

std::optional<ModelPreviewRemote::Pending> ModelPreviewRemote::takePending(uint64_t id) {
    checkOn(*queue_, "ModelPreviewRemote");
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    Pending entry = std::move(it->second);
    pending_.erase(it);
    return entry;
}

void ModelPreviewRemote::finish(Pending pending, Result result) {
    pending.file.close();
    pending.completion(std::move(result));
}

}  // namespace bw
