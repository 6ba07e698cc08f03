#include "ipc/Connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>

#include "ipc/FrameSocket.h"
#include "ipc/IoReactor.h"
#include "ipc/Listener.h"
#include "ipc/ServiceLauncher.h"
#include "ipc/ServiceLog.h"
#include "platform/ThreadCheck.h"

namespace bw::ipc {

namespace {

void checkOnReactor() {
    checkThat([] { return IoReactor::shared().isCurrent(); }, "Connection", "the IPC reactor thread");
}

// How long a frame whose descriptors the kernel refused waits before it is tried again.
constexpr double descriptorRetryDelay = 0.02;

int64_t payloadBytes(const std::vector<IpcValue>& values) {
    int64_t bytes = 0;
    for (const auto& value : values) {
        if (const auto* text = value.asText()) bytes += int64_t(text->size());
        if (const auto* data = value.asData()) bytes += int64_t(data->size());
    }
    return bytes;
}

}  // namespace


struct Connection::QueuedFrame {
    std::vector<uint8_t> bytes;
    std::vector<UniqueFd> fds;  // our own duplicates: the values that lent them may be gone
    int64_t heldBytes = 0;      // the datagram, its out-of-line values and the entry itself
    bool answer = false;        // a reply or the refusal of one
};

struct Connection::Channel {
    UniqueFd socket;
    pid_t pid = 0;
    std::atomic<uint64_t> watchToken{0};
    bool goodbye = false;  // whoever holds readMutex
    // Held by whoever reads the socket: the reactor, or a synchronous caller that reads its own
    // reply (sparing a hop through the reactor thread) while the reactor's watch is disarmed.
    // armMutex makes "take or hand back reading" and "disarm" one step each.
    std::mutex readMutex;
    std::mutex armMutex;
    std::atomic<bool> ended{false};
    std::weak_ptr<Connection> owner;

    // What the peer's full socket has not taken yet. Never unwatch the write side while holding
    // sendMutex: its callback takes it.
    std::mutex sendMutex;
    std::deque<QueuedFrame> outbox;
    std::condition_variable outboxEmptied;  // with sendMutex
    UniqueFd writeSide;  // a duplicate of the socket, watched for room
    uint64_t writeToken = 0;
    std::chrono::steady_clock::time_point lastProgress;
    // What the outbox holds, and whether a bound was passed (nothing more is sent then).
    int64_t unsentBytes = 0;
    int unsentDescriptors = 0;
    std::atomic<bool> cutOff{false};
    // The peer's calls whose reply (or refusal) has not been handed to the socket yet.
    std::atomic<int> unanswered{0};
    // Counts this connection among the service's open ones until the channel closes.
    std::shared_ptr<void> lease;
};

struct Connection::Pending {
    Channel* channel = nullptr;
    std::shared_ptr<const Interface> interface;
    const MethodSignature* method = nullptr;
    ReplyHandler reply;
    ErrorHandler onError;
    bool synchronous = false;
    // A synchronous caller waits here; the reactor or the failing path fills it.
    std::mutex mutex;
    std::condition_variable settledSignal;
    bool settled = false;
    std::optional<IpcArguments> values;
    ConnectionError error = ConnectionError::invalid;
};

struct Reply::ChannelRef {
    std::weak_ptr<Connection::Channel> channel;
    std::shared_ptr<const Interface> interface;
};

namespace {

void patchCallId(EncodedFrame& frame, uint64_t callId) {
    for (int i = 0; i < 8; ++i) frame.bytes[8 + i] = uint8_t(callId >> (8 * i));
}

EncodedFrame noReplyFrame(uint64_t callId) {
    Frame frame;
    frame.kind = FrameKind::noReply;
    frame.callId = callId;
    auto encoded = encodeFrame(frame);
    return encoded ? std::move(*encoded) : EncodedFrame{};
}

bool isAnswer(const std::vector<uint8_t>& bytes) {
    return bytes.size() > 4 && (bytes[4] == uint8_t(FrameKind::reply) || bytes[4] == uint8_t(FrameKind::noReply));
}

std::string describe(PeerBound bound, const PeerBounds& bounds, double hungSeconds) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", hungSeconds);
    switch (bound) {
    case PeerBound::hung:
        return std::string("the peer took nothing it was sent for ") + seconds + " s (hung-peer bound)";
    case PeerBound::unsentBytes:
        return "more than " + std::to_string(bounds.unsentBytes) + " bytes would wait to be sent (unsent-bytes bound)";
    case PeerBound::unsentDescriptors:
        return "more than " + std::to_string(bounds.unsentDescriptors) +
               " descriptors would wait to be sent (unsent-descriptors bound)";
    case PeerBound::unansweredQueries:
        return "more than " + std::to_string(bounds.unansweredQueries) +
               " of the peer's calls would wait for their replies to go (unanswered-queries bound)";
    }
    return {};
}

SocketStatus sendQueued(int socket, const std::vector<uint8_t>& bytes, const std::vector<UniqueFd>& owned) {
    int fds[FrameLimits::maxFds];
    for (size_t i = 0; i < owned.size() && i < FrameLimits::maxFds; ++i) fds[i] = owned[i].get();
    return sendDatagram(socket, bytes, std::span<const int>(fds, owned.size()), SendMode::noWait);
}

}  // namespace

// Reply

Reply::Reply(std::shared_ptr<ChannelRef> channel, uint64_t callId, const MethodSignature* method)
    : channel_(std::move(channel)), callId_(callId), method_(method) {}

Reply::~Reply() {
    if (done_.exchange(true)) return;
    if (auto channel = channel_->channel.lock()) Connection::sendOnChannel(channel, noReplyFrame(callId_));
}

void Reply::send(std::vector<IpcValue> values) {
    if (done_.exchange(true)) return;
    auto channel = channel_->channel.lock();
    if (!channel) return;
    if (matches(method_->reply, values)) {
        Frame frame;
        frame.kind = FrameKind::reply;
        frame.callId = callId_;
        frame.values = std::move(values);
        auto encoded = encodeFrame(frame);
        if (encoded && Connection::sendOnChannel(channel, std::move(*encoded))) return;
    }
    // A reply that cannot go (its descriptors could not be kept, say) must not leave the caller
    // waiting for good: it learns that none will come.
    Connection::sendOnChannel(channel, noReplyFrame(callId_));
}

void MethodTable::invoke(Invocation& invocation) {
    auto it = handlers_.find(invocation.selector);
    if (it != handlers_.end()) it->second(invocation);
}

// Proxy

void Proxy::send(std::string_view selector, std::vector<IpcValue> arguments) {
    connection_->sendMessage(*this, selector, std::move(arguments), nullptr);
}

bool Proxy::waitUntilSent(double seconds) const { return connection_->waitUntilSent(seconds); }

void Proxy::call(std::string_view selector, std::vector<IpcValue> arguments, ReplyHandler reply) {
    if (!reply) reply = [](const IpcArguments&) {};
    connection_->sendMessage(*this, selector, std::move(arguments), std::move(reply));
}

// Connection

namespace {

// A delivery queue for a new connection to `service`: a fresh one while fewer than the bound are
// alive, else the one fewest connections share. `fresh` tells which.
std::shared_ptr<SerialQueue> deliveryQueueFor(const std::string& service, bool& fresh) {
    static std::mutex mutex;
    static auto* pools = new std::unordered_map<std::string, std::vector<std::weak_ptr<SerialQueue>>>;
    std::lock_guard lock(mutex);
    auto& pool = (*pools)[service];
    std::erase_if(pool, [](const auto& queue) { return queue.expired(); });
    fresh = pool.size() < Connection::maxDeliveryThreadsPerService;
    if (!fresh) {
        std::shared_ptr<SerialQueue> least;
        for (const auto& weak : pool)
            if (auto queue = weak.lock(); queue && (!least || queue.use_count() < least.use_count()))
                least = std::move(queue);
        if (least) return least;
        fresh = true;
    }
    auto queue = std::make_shared<SerialQueue>("bw.ipc.connection");
    pool.push_back(queue);
    return queue;
}

}  // namespace

Connection::Connection(Origin origin, std::shared_ptr<SerialQueue> queue)
    : origin_(origin),
      queue_(queue ? std::move(queue) : std::make_shared<SerialQueue>("bw.ipc.connection")),
      ownsQueue_(queue_.use_count() == 1) {}

std::shared_ptr<Connection> Connection::makeWithServiceName(std::string serviceName,
                                                            std::shared_ptr<ServiceLauncher> launcher) {
    bool fresh = false;
    auto queue = deliveryQueueFor(serviceName, fresh);
    std::shared_ptr<Connection> c(new Connection(Origin::serviceName, std::move(queue)));
    c->ownsQueue_ = fresh;
    c->serviceName_ = std::move(serviceName);
    c->launcher_ = launcher ? std::move(launcher) : ServiceLauncher::shared();
    return c;
}

std::shared_ptr<Connection> Connection::makeWithEndpoint(const ListenerEndpoint& endpoint) {
    std::shared_ptr<Connection> c(new Connection(Origin::endpoint));
    UniqueFd mine, theirs;
    if (makeSocketPair(mine, theirs)) {
        endpoint.connect(std::move(theirs));  // a gone listener closes it: we then see the end
        c->attachChannel(std::move(mine), 0);
    }
    return c;
}

std::shared_ptr<Connection> Connection::makeWithSocket(UniqueFd socket) {
    std::shared_ptr<Connection> c(new Connection(Origin::accepted));
    c->attachChannel(std::move(socket), 0);
    return c;
}

Connection::~Connection() {
    std::shared_ptr<Channel> channel = std::move(channel_);
    if (channel) {
        channel->ended = true;
        ::shutdown(channel->socket.get(), SHUT_RDWR);
        if (channel->watchToken) IoReactor::shared().unwatch(channel->watchToken);
        closeOutbox(*channel);
    }
    for (auto& [id, p] : pending_)
        if (p->onError) p->onError(ConnectionError::invalid);
    // A queue cannot join its own worker: when the last owner lets go inside one of our blocks,
    // a global queue ends it once that block returns, so no detached worker outlives us.
    if (queue_->isCurrent()) {
        std::shared_ptr<SerialQueue> queue(std::move(queue_));
        SerialQueue::global(QualityOfService::utility).async([queue] {});
    }
}

void Connection::setExportedInterface(std::shared_ptr<const Interface> interface) {
    std::lock_guard lock(mutex_);
    exportedInterface_ = std::move(interface);
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    std::lock_guard lock(mutex_);
    if (state_ != State::invalidated) exportedObject_ = std::move(object);
}

void Connection::setRemoteInterface(std::shared_ptr<const Interface> interface) {
    std::lock_guard lock(mutex_);
    remoteInterface_ = std::move(interface);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (state_ != State::invalidated) interruptionHandler_ = std::move(handler);
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (state_ != State::invalidated) invalidationHandler_ = std::move(handler);
}

bool Connection::isInvalidated() const {
    std::lock_guard lock(mutex_);
    return state_ == State::invalidated;
}

pid_t Connection::processIdentifier() const {
    std::lock_guard lock(mutex_);
    return channel_ && !channel_->ended ? channel_->pid : 0;
}

void Connection::resume() {
    bool deadOnArrival = false;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::suspended) return;
        state_ = State::active;
        selfWhileValid_ = shared_from_this();
        if (channel_) watchChannel(channel_);
        // A shared queue keeps the idle wait of the connection it was made for; ours are read by
        // the reactor.
        if (ownsQueue_)
            queue_->setIdleWait([weak = weak_from_this()](double seconds, int wakeFd) {
                auto self = weak.lock();
                return self && self->readWhileIdle(seconds, wakeFd);
            });
        // An endpoint whose socket pair could not be made never had a peer.
        deadOnArrival = origin_ != Origin::serviceName && !channel_;
    }
    if (deadOnArrival) invalidate();
}

std::shared_ptr<Proxy> Connection::remoteObjectProxy(ErrorHandler onError) {
    std::lock_guard lock(mutex_);
    if (!remoteInterface_) return nullptr;
    return std::shared_ptr<Proxy>(new Proxy(shared_from_this(), remoteInterface_, std::move(onError), false));
}

std::shared_ptr<Proxy> Connection::synchronousRemoteObjectProxy(ErrorHandler onError) {
    std::lock_guard lock(mutex_);
    if (!remoteInterface_) return nullptr;
    synchronousCalls_ = true;
    return std::shared_ptr<Proxy>(new Proxy(shared_from_this(), remoteInterface_, std::move(onError), true));
}

void Connection::attachChannel(UniqueFd socket, pid_t pid) {
    auto channel = std::make_shared<Channel>();
    // Only a synchronous caller reading its own reply waits in a receive (everyone else polls);
    // the timeout keeps it looking at its call now and then.
    const timeval receiveTimeout{0, 100'000};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
    channel->socket = std::move(socket);
    channel->pid = pid;
    channel->owner = weak_from_this();
    channel_ = std::move(channel);
}

void Connection::watchChannel(const std::shared_ptr<Channel>& channel) {
    std::weak_ptr<Connection> weak = weak_from_this();
    channel->watchToken = IoReactor::shared().watch(channel->socket.get(), [weak, channel] {
        if (auto self = weak.lock()) self->onReadable(channel);
    });
}

std::shared_ptr<Connection::Channel> Connection::channelForSending(std::unique_lock<std::mutex>&) {
    if (channel_ && !channel_->ended) return channel_;
    if (origin_ != Origin::serviceName) return nullptr;
    // Launching (or handing a new socket to the running service) happens under the lock, so
    // messages sent meanwhile from other threads wait and keep their order.
    auto launched = launcher_->connect(serviceName_);
    if (!launched) return nullptr;
    attachChannel(std::move(launched->socket), launched->pid);
    channel_->lease = std::move(launched->lease);
    if (state_ == State::active) watchChannel(channel_);
    return channel_;
}

void Connection::sendMessage(const Proxy& proxy, std::string_view selector, std::vector<IpcValue> arguments,
                             ReplyHandler reply) {
    auto report = [&](ConnectionError error) {
        if (!proxy.onError_) return;
        if (proxy.synchronous_) {
            proxy.onError_(error);
        } else {
            queue_->async([onError = proxy.onError_, error] { onError(error); });
        }
    };
    const MethodSignature* method = proxy.interface_->method(selector);
    if (!method || method->hasReply != bool(reply) || !matches(method->arguments, arguments)) {
        report(ConnectionError::invalidArguments);
        return;
    }
    Frame frame;
    frame.selector = std::string(selector);
    frame.values = std::move(arguments);
    auto encoded = encodeFrame(frame);
    if (!encoded) {
        report(ConnectionError::invalidArguments);
        return;
    }

    std::shared_ptr<Pending> pending;
    if (reply) {
        pending = std::make_shared<Pending>();
        pending->interface = proxy.interface_;
        pending->method = method;
        pending->reply = std::move(reply);
        pending->onError = proxy.onError_;
        pending->synchronous = proxy.synchronous_;
    }

    std::unique_lock lock(mutex_);
    if (state_ == State::invalidated) {
        lock.unlock();
        report(ConnectionError::invalid);
        return;
    }
    std::shared_ptr<Channel> channel = channelForSending(lock);
    if (!channel) {
        lock.unlock();
        invalidate();  // the service could not be launched: final
        report(ConnectionError::invalid);
        return;
    }
    uint64_t callId = 0;
    if (pending) {
        callId = nextCallId_++;
        pending->channel = channel.get();
        pending_.emplace(callId, pending);
        patchCallId(*encoded, callId);
    }
    lock.unlock();

    const bool readingHere = pending && pending->synchronous && takeReading(channel);
    if (!sendOnChannel(channel, std::move(*encoded))) {
        if (readingHere) handBackReading(channel);
        // The reactor sees the end of the channel too; whoever takes the pending entry reports it.
        bool mine = !pending;
        if (pending) {
            lock.lock();
            mine = pending_.erase(callId) > 0;
            lock.unlock();
        }
        if (mine) {
            report(origin_ == Origin::serviceName && !channel->cutOff && !isInvalidated() ? ConnectionError::interrupted
                                                                                          : ConnectionError::invalid);
            return;
        }
        // Otherwise the end of the channel settled it: a synchronous caller collects that below.
        if (!pending->synchronous) return;
    }
    if (pending && pending->synchronous) {
        if (readingHere) {
            readUntilSettled(channel, *pending);
            handBackReading(channel);
        }
        std::unique_lock wait(pending->mutex);
        pending->settledSignal.wait(wait, [&] { return pending->settled; });
        auto values = std::move(pending->values);
        auto error = pending->error;
        wait.unlock();
        if (values) {
            pending->reply(*values);
        } else if (pending->onError) {
            pending->onError(error);
        }
    }
}

bool Connection::takeReading(const std::shared_ptr<Channel>& channel) {
    std::lock_guard arm(channel->armMutex);
    if (!channel->readMutex.try_lock()) return false;
    bool ready;
    {
        std::lock_guard lock(mutex_);
        // Only where the reactor would read: a suspended or paused channel waits as before.
        ready = state_ == State::active && channel_ == channel && !channel->ended && channel->watchToken != 0 &&
                !readingPaused_;
    }
    if (!ready) {
        channel->readMutex.unlock();
        return false;
    }
    IoReactor::shared().setArmed(channel->watchToken, false);
    return true;
}

void Connection::handBackReading(const std::shared_ptr<Channel>& channel) {
    std::lock_guard arm(channel->armMutex);
    channel->readMutex.unlock();
    IoReactor::shared().setArmed(channel->watchToken, true);
}

bool Connection::readWhileIdle(double maxWaitSeconds, int wakeFd) {
    checkOn(*queue_, "Connection");
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(mutex_);
        if (synchronousCalls_) return false;
        channel = channel_;
    }
    if (!channel || !takeReading(channel)) return false;
    pollfd waits[2] = {{channel->socket.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const double seconds = std::floor(maxWaitSeconds);
    const timespec timeout{static_cast<time_t>(seconds), static_cast<long>((maxWaitSeconds - seconds) * 1e9)};
    if (::ppoll(waits, 2, &timeout, nullptr) > 0 && waits[0].revents != 0) {
        thread_local Datagram datagram;
        // What is read is posted to the queue, which runs it once we return: a bounded batch as
        // the reactor reads, which ends early at a call whose sender waits for the reply.
        for (int n = 0; n < 64 && !channel->ended && !deliveryBacklogFull(); ++n)
            if (readFrame(channel, datagram) != ReadStep::dispatched) break;
    }
    handBackReading(channel);
    return true;
}

void Connection::readUntilSettled(const std::shared_ptr<Channel>& channel, Pending& pending) {
    thread_local Datagram datagram;
    for (;;) {
        {
            std::lock_guard lock(pending.mutex);
            if (pending.settled) return;
        }
        // What the reactor would stop for, it handles once reading is handed back.
        if (channel->ended || deliveryBacklogFull()) return;
        // Bounded by the receive timeout, so a settlement that does not come through the socket
        // is seen too.
        if (readFrame(channel, datagram, true) == ReadStep::ended) return;
    }
}

void Connection::failPending(std::vector<std::shared_ptr<Pending>> pending, ConnectionError error) {
    for (auto& p : pending) {
        if (p->synchronous) {
            std::lock_guard lock(p->mutex);
            p->settled = true;
            p->error = error;
            p->settledSignal.notify_all();
        } else if (p->onError) {
            queue_->async([p, error] { p->onError(error); });
        }
    }
}

void Connection::onReadable(const std::shared_ptr<Channel>& channel) {
    checkOnReactor();
    std::unique_lock reading(channel->readMutex, std::try_to_lock);
    if (!reading) {
        // A synchronous caller reads; it arms the watch again when it hands reading back.
        std::lock_guard arm(channel->armMutex);
        if (!channel->readMutex.try_lock()) {
            IoReactor::shared().setArmed(channel->watchToken, false);
            return;
        }
        reading = std::unique_lock(channel->readMutex, std::adopt_lock);
    }
    thread_local Datagram datagram;
    // A bounded batch per wake keeps one busy peer from starving the others.
    for (int n = 0; n < 64; ++n) {
        if (channel->ended) return;
        if (deliveryBacklogFull()) {
            std::lock_guard lock(mutex_);
            // The flag goes up before the count is read again, so the delivery that drains the
            // queue sees it (both are sequentially consistent) and watches the socket again.
            readingPaused_ = true;
            if (deliveryBacklogFull() && channel_ == channel) {
                // Unwatched rather than disabled: a hung-up socket would wake us regardless.
                IoReactor::shared().unwatch(channel->watchToken.exchange(0));
                return;
            }
            readingPaused_ = false;
        }
        const ReadStep step = readFrame(channel, datagram);
        if (step != ReadStep::dispatched && step != ReadStep::call) return;
    }
}

Connection::ReadStep Connection::readFrame(const std::shared_ptr<Channel>& channel, Datagram& datagram, bool wait) {
    switch (receiveDatagram(channel->socket.get(), wait, datagram)) {
    case SocketStatus::wouldBlock: return ReadStep::empty;
    case SocketStatus::closed:
    case SocketStatus::failed:
    case SocketStatus::descriptorsRefused: channelEnded(channel); return ReadStep::ended;
    case SocketStatus::truncated: protocolViolation(); return ReadStep::ended;
    case SocketStatus::ok: break;
    }
    auto frame = decodeFrame(datagram.bytes, std::move(datagram.fds));
    datagram.fds.clear();
    if (!frame) {
        protocolViolation();
        return ReadStep::ended;
    }
    const bool call = frame->kind == FrameKind::message && frame->callId != 0;
    dispatch(channel, std::move(*frame));
    return call ? ReadStep::call : ReadStep::dispatched;
}

void Connection::dispatch(const std::shared_ptr<Channel>& channel, Frame frame) {
    switch (frame.kind) {
    case FrameKind::message: {
        std::shared_ptr<const Interface> interface;
        {
            std::lock_guard lock(mutex_);
            interface = exportedInterface_;
        }
        const MethodSignature* method = interface ? interface->method(frame.selector) : nullptr;
        if (!method || !matches(method->arguments, frame.values) || method->hasReply != (frame.callId != 0)) {
            protocolViolation();
            return;
        }
        const int64_t bytes = payloadBytes(frame.values);
        Invocation invocation;
        invocation.selector = std::move(frame.selector);
        invocation.arguments = IpcArguments(std::move(frame.values));
        if (frame.callId) {
            // Its reply takes our work and, while the peer does not read, our memory.
            if (channel->unanswered >= maxUnansweredQueries_) {
                cutOff(PeerBound::unansweredQueries);
                return;
            }
            ++channel->unanswered;
            auto ref = std::make_shared<Reply::ChannelRef>(Reply::ChannelRef{channel, interface});
            invocation.reply = std::shared_ptr<Reply>(new Reply(std::move(ref), frame.callId, method));
        }
        postDelivery([weak = weak_from_this(), invocation = std::move(invocation)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<ExportedObject> object;
            {
                std::lock_guard lock(self->mutex_);
                if (self->state_ == State::invalidated) return;
                object = self->exportedObject_;
            }
            if (object) object->invoke(invocation);
        }, bytes);
        return;
    }
    case FrameKind::reply:
    case FrameKind::noReply: {
        std::shared_ptr<Pending> pending;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(frame.callId);
            if (it == pending_.end() || it->second->channel != channel.get()) {
                // A reply to a call never made is a forgery; one to a settled call is late.
                if (frame.callId < nextCallId_) return;
            } else if (frame.kind == FrameKind::noReply || matches(it->second->method->reply, frame.values)) {
                pending = it->second;
                pending_.erase(it);
            }
        }
        if (!pending) {
            protocolViolation();
            return;
        }
        if (frame.kind == FrameKind::noReply) {
            failPending({pending}, ConnectionError::noReply);
        } else if (pending->synchronous) {
            std::lock_guard lock(pending->mutex);
            pending->settled = true;
            pending->values = IpcArguments(std::move(frame.values));
            pending->settledSignal.notify_all();
        } else {
            const int64_t bytes = payloadBytes(frame.values);
            postDelivery([pending, values = IpcArguments(std::move(frame.values))] { pending->reply(values); }, bytes);
        }
        return;
    }
    case FrameKind::goodbye:
        if (!frame.values.empty()) {
            protocolViolation();
            return;
        }
        channel->goodbye = true;
        return;
    case FrameKind::newConnection: protocolViolation(); return;
    }
}

bool Connection::deliveryBacklogFull() const {
    return undelivered_ >= maxUndelivered || undeliveredBytes_ >= maxUndeliveredBytes;
}

void Connection::postDelivery(std::function<void()> block, int64_t bytes) {
    ++undelivered_;
    undeliveredBytes_ += bytes;
    queue_->async([weak = weak_from_this(), block = std::move(block), bytes] {
        block();
        auto self = weak.lock();
        if (!self) return;
        self->undeliveredBytes_ -= bytes;
        const int waiting = --self->undelivered_;
        if (waiting < maxUndelivered / 2 && self->undeliveredBytes_ < maxUndeliveredBytes / 2 && self->readingPaused_) {
            std::lock_guard lock(self->mutex_);
            if (self->readingPaused_ && self->channel_ && !self->channel_->ended) {
                self->readingPaused_ = false;
                self->watchChannel(self->channel_);
            }
        }
    });
}

void Connection::channelEnded(const std::shared_ptr<Channel>& channel) {
    bool interrupted = false;
    std::vector<std::shared_ptr<Pending>> taken;
    {
        std::lock_guard lock(mutex_);
        // The token is written under this lock, possibly after the reactor first called us.
        IoReactor::shared().unwatch(channel->watchToken);
        if (channel->ended.exchange(true) || channel_ != channel) return;
        closeOutbox(*channel);
        // Only the death of a launched service is an interruption; the next message relaunches it.
        interrupted = origin_ == Origin::serviceName && !channel->goodbye && state_ == State::active;
        if (interrupted) {
            channel_.reset();
            for (auto& [id, p] : pending_) taken.push_back(p);
            pending_.clear();
        }
    }
    if (!interrupted) {
        invalidateFromPeer(true);
        return;
    }
    if (launcher_) launcher_->serviceEnded(serviceName_, channel->pid);
    failPending(std::move(taken), ConnectionError::interrupted);
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> handler;
        {
            std::lock_guard lock(self->mutex_);
            if (self->state_ == State::invalidated) return;
            handler = self->interruptionHandler_;
        }
        if (handler) handler();
    });
}

bool Connection::sendOnChannel(const std::shared_ptr<Channel>& channel, EncodedFrame frame) {
    if (frame.bytes.empty()) return false;
    const bool answer = isAnswer(frame.bytes);
    // Taken before the send lock: the last reference let go under it would destroy the connection,
    // which takes that lock.
    auto owner = channel->owner.lock();
    const double hungTimeout = owner ? owner->hungPeerTimeout_.load() : defaultHungPeerTimeout;
    const PeerBounds bounds = owner ? owner->peerBounds() : PeerBounds{};
    PeerBound passed = PeerBound::unsentBytes;
    {
        std::lock_guard lock(channel->sendMutex);
        if (channel->ended || channel->cutOff) return false;
        if (channel->outbox.empty()) {
            switch (sendFrame(channel->socket.get(), frame, SendMode::noWait)) {
            case SocketStatus::ok:
                if (answer) --channel->unanswered;
                return true;
            // Descriptors the kernel refuses for now wait like a full socket's frames: failing here
            // lost a reply carrying one whenever the user had too many in flight elsewhere, and its
            // caller waited for good.
            case SocketStatus::wouldBlock:
            case SocketStatus::descriptorsRefused: break;
            default: return false;
            }
        }
        QueuedFrame queued{std::move(frame.bytes), {}, 0, answer};
        // The queue's own share too, so a flood of tiny frames counts what it costs.
        queued.heldBytes = int64_t(queued.bytes.size() + frame.outOfLineBytes + sizeof(QueuedFrame) + 64);
        const int descriptors = int(frame.fds.size());
        const bool alone = channel->outbox.empty();
        if (!alone && channel->unsentBytes + queued.heldBytes > bounds.unsentBytes) {
            passed = PeerBound::unsentBytes;
        } else if (!alone && channel->unsentDescriptors + descriptors > bounds.unsentDescriptors) {
            passed = PeerBound::unsentDescriptors;
        } else {
            for (int fd : frame.fds) {
                queued.fds.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
                if (!queued.fds.back()) return false;
            }
            if (alone) {
                // The peer's socket is full: the reactor sends the rest as room appears.
                channel->writeSide.reset(::fcntl(channel->socket.get(), F_DUPFD_CLOEXEC, 0));
                if (!channel->writeSide) return false;
                std::weak_ptr<Channel> weak = channel;
                channel->writeToken = IoReactor::shared().watch(
                    channel->writeSide.get(), [weak] {
                        if (auto c = weak.lock()) flushOutbox(c);
                    },
                    IoReactor::Readiness::writable);
                if (!channel->writeToken) return false;
                channel->lastProgress = std::chrono::steady_clock::now();
                scheduleHungCheck(weak, hungTimeout);
            }
            channel->unsentBytes += queued.heldBytes;
            channel->unsentDescriptors += descriptors;
            channel->outbox.push_back(std::move(queued));
            return true;
        }
        // Nothing more goes to this peer; its connection ends off this thread, which may hold any
        // of our locks (a reply dropped by whatever owned it).
        channel->cutOff = true;
    }
    cutOffLater(channel, passed);
    return false;
}

void Connection::cutOffLater(const std::shared_ptr<Channel>& channel, PeerBound bound) {
    SerialQueue::global(QualityOfService::utility).async([weak = channel->owner, bound] {
        if (auto owner = weak.lock()) owner->cutOff(bound);
    });
}

void Connection::cutOff(PeerBound bound) {
    if (!invalidateFromPeer(false)) return;
    const std::string line = "connection cut off: " + describe(bound, peerBounds(), hungPeerTimeout_);
    if (launcher_) {
        launcher_->note(serviceName_, line);
    } else {
        postServiceLogLine({}, "bw-ipc", line);
    }
}

void Connection::setPeerBounds(PeerBounds bounds) {
    maxUnsentBytes_ = bounds.unsentBytes;
    maxUnsentDescriptors_ = bounds.unsentDescriptors;
    maxUnansweredQueries_ = bounds.unansweredQueries;
}

PeerBounds Connection::peerBounds() const {
    return {maxUnsentBytes_.load(), maxUnsentDescriptors_.load(), maxUnansweredQueries_.load()};
}

void Connection::flushOutbox(const std::shared_ptr<Channel>& channel) {
    checkOnReactor();
    std::lock_guard lock(channel->sendMutex);
    bool stop = false;
    while (!channel->outbox.empty()) {
        auto& next = channel->outbox.front();
        SocketStatus status = sendQueued(channel->socket.get(), next.bytes, next.fds);
        if (status == SocketStatus::wouldBlock) break;
        if (status == SocketStatus::descriptorsRefused) {
            // No readiness tells when the user's descriptors in flight drop again, and the socket
            // stays writable: look again shortly instead of spinning. The hung check bounds it.
            IoReactor::shared().setArmed(channel->writeToken, false);
            SerialQueue::global(QualityOfService::utility).after(descriptorRetryDelay, [weak = std::weak_ptr(channel)] {
                if (auto c = weak.lock()) {
                    std::lock_guard lock(c->sendMutex);
                    IoReactor::shared().setArmed(c->writeToken, true);
                }
            });
            return;
        }
        // Any other failure is the end of the channel, which its reading side reports.
        if (status != SocketStatus::ok) stop = true;
        if (stop) break;
        channel->unsentBytes -= next.heldBytes;
        channel->unsentDescriptors -= int(next.fds.size());
        if (next.answer) --channel->unanswered;
        channel->outbox.pop_front();
        channel->lastProgress = std::chrono::steady_clock::now();
    }
    if (!channel->outbox.empty() && !stop) return;
    channel->outbox.clear();
    channel->unsentBytes = 0;
    channel->unsentDescriptors = 0;
    channel->outboxEmptied.notify_all();
    // closeOutbox took the watch: it closes the descriptor once the reactor has let go of it, since
    // closing it here could free its number for another file before that unwatch reaches epoll.
    const uint64_t token = std::exchange(channel->writeToken, 0);
    if (token == 0) return;
    // On the reactor thread unwatching does not wait, so holding the lock is safe here.
    IoReactor::shared().unwatch(token);
    channel->writeSide.reset();
}

void Connection::scheduleHungCheck(std::weak_ptr<Channel> weak, double delay) {
    SerialQueue::global(QualityOfService::utility).after(delay, [weak] {
        auto channel = weak.lock();
        if (!channel) return;
        auto owner = channel->owner.lock();
        if (!owner) return;
        const double timeout = owner->hungPeerTimeout_;
        {
            std::lock_guard lock(channel->sendMutex);
            if (channel->outbox.empty() || channel->ended) return;
            std::chrono::duration<double> idle = std::chrono::steady_clock::now() - channel->lastProgress;
            if (idle.count() < timeout) {
                scheduleHungCheck(weak, timeout - idle.count());
                return;
            }
        }
        owner->cutOff(PeerBound::hung);
    });
}

void Connection::closeOutbox(Channel& channel) {
    uint64_t token;
    {
        std::lock_guard lock(channel.sendMutex);
        channel.outbox.clear();
        channel.unsentBytes = 0;
        channel.unsentDescriptors = 0;
        channel.outboxEmptied.notify_all();
        token = std::exchange(channel.writeToken, 0);
    }
    IoReactor::shared().unwatch(token);
    std::lock_guard lock(channel.sendMutex);
    channel.writeSide.reset();
    channel.lease.reset();
}

void Connection::protocolViolation() { invalidateFromPeer(false); }

void Connection::invalidate() { invalidateFromPeer(false); }

bool Connection::waitUntilSent(double seconds) {
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(mutex_);
        channel = channel_;
    }
    if (!channel) return true;
    std::unique_lock lock(channel->sendMutex);
    return channel->outboxEmptied.wait_for(lock, std::chrono::duration<double>(seconds),
                                           [&] { return channel->outbox.empty() || channel->ended; });
}

bool Connection::invalidateFromPeer(bool peerGone) {
    std::shared_ptr<Channel> channel;
    std::vector<std::shared_ptr<Pending>> taken;
    std::shared_ptr<Connection> self;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::invalidated) return false;
        state_ = State::invalidated;
        channel = std::move(channel_);
        for (auto& [id, p] : pending_) taken.push_back(p);
        pending_.clear();
        self = selfWhileValid_ ? std::move(selfWhileValid_) : shared_from_this();
    }
    if (channel) {
        bool alreadyEnded = channel->ended.exchange(true);
        // The accepting end says goodbye, so a client tells a deliberate end from a crash.
        if (!peerGone && !alreadyEnded && origin_ == Origin::accepted) {
            Frame bye;
            bye.kind = FrameKind::goodbye;
            if (auto encoded = encodeFrame(bye))
                ::send(channel->socket.get(), encoded->bytes.data(), encoded->bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        ::shutdown(channel->socket.get(), SHUT_RDWR);
        if (channel->watchToken) IoReactor::shared().unwatch(channel->watchToken);
        closeOutbox(*channel);
    }
    failPending(std::move(taken), ConnectionError::invalid);
    queue_->async([self = std::move(self)] {
        std::function<void()> handler;
        std::function<void()> interruption;
        std::shared_ptr<ExportedObject> object;
        {
            std::lock_guard lock(self->mutex_);
            handler = std::move(self->invalidationHandler_);
            interruption = std::move(self->interruptionHandler_);
            object = std::move(self->exportedObject_);
            self->invalidationHandler_ = nullptr;
            self->interruptionHandler_ = nullptr;
        }
        if (handler) handler();
    });
    return true;
}

}  // namespace bw::ipc
