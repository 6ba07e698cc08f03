#include "ipc/Listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/FrameSocket.h"

namespace bw::ipc {

void ListenerEndpoint::connect(UniqueFd socket) const {
    if (auto listener = listener_.lock()) listener->accept(std::move(socket));
    // Otherwise the socket closes here and the connecting side sees its end.
}

Listener::Listener(bool isService) : isService_(isService) {
    if (!isService_) queue_ = std::make_unique<SerialQueue>("bw.ipc.listener");
}

std::shared_ptr<Listener> Listener::service() {
    static std::shared_ptr<Listener> listener(new Listener(true));
    return listener;
}

Listener::~Listener() {
    // As for connections: a queue cannot join its own worker.
    if (queue_ && queue_->isCurrent()) {
        std::shared_ptr<SerialQueue> queue(std::move(queue_));
        SerialQueue::global(QualityOfService::utility).async([queue] {});
    }
}

std::shared_ptr<Listener> Listener::anonymous() { return std::shared_ptr<Listener>(new Listener(false)); }

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

ListenerEndpoint Listener::endpoint() { return ListenerEndpoint(weak_from_this()); }

void Listener::invalidate() {
    std::vector<UniqueFd> dropped;
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    dropped = std::move(waiting_);
}

void Listener::resume() {
    if (isService_) {
        runServiceLoop();
        return;
    }
    std::vector<UniqueFd> waiting;
    {
        std::lock_guard lock(mutex_);
        if (resumed_ || invalidated_) return;
        resumed_ = true;
        waiting = std::move(waiting_);
    }
    for (auto& socket : waiting) accept(std::move(socket));
}

void Listener::accept(UniqueFd socket) {
    {
        std::lock_guard lock(mutex_);
        if (invalidated_) return;
        if (!resumed_ && !isService_) {
            waiting_.push_back(std::move(socket));
            return;
        }
    }
    auto deliver = [self = shared_from_this()](UniqueFd socket) {
        auto connection = Connection::makeWithSocket(std::move(socket));
        std::shared_ptr<ListenerDelegate> delegate;
        {
            std::lock_guard lock(self->mutex_);
            if (!self->invalidated_) delegate = self->delegate_.lock();
        }
        if (!delegate || !delegate->shouldAcceptNewConnection(*self, connection)) connection->invalidate();
    };
    if (isService_) {
        deliver(std::move(socket));
    } else {
        auto shared = std::make_shared<UniqueFd>(std::move(socket));
        queue_->async([deliver, shared] { deliver(std::move(*shared)); });
    }
}

void Listener::runServiceLoop() {
    int control = controlDescriptor;
    if (!isSeqpacketSocket(control)) return;
    ::fcntl(control, F_SETFD, FD_CLOEXEC);  // not for our own children
    // Only the process that launched us may hand us connections: our parent, or, inside the
    // sandbox's PID namespace, a process outside it (shown as pid 0), which only the launcher is.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(control, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        !(peer.pid == 0 || (peer.pid == ::getppid() && peer.uid == ::getuid())))
        return;
    Datagram datagram;
    for (;;) {
        SocketStatus status = receiveDatagram(control, true, datagram);
        if (status == SocketStatus::closed) ::_exit(0);  // the client application is gone
        if (status == SocketStatus::failed) return;
        if (status != SocketStatus::ok) continue;
        auto frame = decodeFrame(datagram.bytes, std::move(datagram.fds));
        datagram.fds.clear();
        // A frame that is not exactly one new connection socket is dropped with its descriptors.
        if (!frame || frame->kind != FrameKind::newConnection || frame->values.size() != 1) continue;
        const FileHandle* file = frame->values[0].asFile();
        if (!file || !isSeqpacketSocket(file->fd())) continue;
        accept(UniqueFd(::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0)));
        file->close();
    }
}

}  // namespace bw::ipc
