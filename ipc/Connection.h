// One bidirectional connection between two processes (or two ends in one process), the stand-in
// for an XPC connection. Messages of a connection are delivered one at a time, in the order the
// peer sent them, on the connection's own serial queue; asynchronous replies, error handlers and
// the interruption and invalidation handlers run there too.
//
// Interruption: the service process behind a connection made from a service name died; pending
// calls fail, the connection stays usable and the next message launches the service again.
// Invalidation: final, reported once; it happens on `invalidate()`, when the peer ends the
// connection, when the service cannot be launched, on any malformed frame from the peer, and when
// the peer passes one of the connection's `PeerBounds` or hangs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipc/Frame.h"
#include "ipc/Interface.h"
#include "ipc/IpcValue.h"
#include "platform/UniqueFd.h"
#include "platform/SerialQueue.h"

namespace bw::ipc {

class Connection;
class ListenerEndpoint;
struct Datagram;
class ServiceLauncher;

enum class ConnectionError {
    interrupted,       // the service process ended with the call pending
    invalid,           // the connection is (or became) invalid
    noReply,           // the peer dropped the reply callback without calling it
    invalidArguments,  // the message does not match the remote interface; nothing was sent
};

// Per connection. The defaults are well above what any real widget or model preview needs: the
// client's own messages are small (events, answers, a model file's descriptor), and the services'
// large ones (model payloads, op batches) travel as a single memfd each.
struct PeerBounds {
    // Bytes (out-of-line values included) and descriptors waiting for room in the peer's socket;
    // a single message larger than either may still wait alone.
    int64_t unsentBytes = int64_t(32) << 20;
    int unsentDescriptors = 32;
    // The peer's calls that have no reply on its socket yet: not answered by us, or answered and
    // waiting to go.
    int unansweredQueries = 2048;
    bool operator==(const PeerBounds&) const = default;
};

enum class PeerBound { hung, unsentBytes, unsentDescriptors, unansweredQueries };

using ErrorHandler = std::function<void(ConnectionError)>;
using ReplyHandler = std::function<void(const IpcArguments&)>;

// The reply callback of one received message. Calling it sends the reply (once); dropping the last
// copy without calling it tells the caller that no reply will come.
class Reply {
public:
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // Values that do not match the method's reply kinds are a programming error: the caller is
    // told that no reply will come instead.
    void send(std::vector<IpcValue> values);
    const MethodSignature& method() const { return *method_; }

private:
    friend class Connection;
    struct ChannelRef;
    Reply(std::shared_ptr<ChannelRef> channel, uint64_t callId, const MethodSignature* method);

    std::shared_ptr<ChannelRef> channel_;
    uint64_t callId_;
    const MethodSignature* method_;
    std::atomic<bool> done_{false};
};

struct Invocation {
    std::string selector;
    IpcArguments arguments;
    std::shared_ptr<Reply> reply;  // present exactly when the method takes a reply
};

class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    virtual void invoke(Invocation& invocation) = 0;
};

// An exported object made of one handler per selector; selectors without a handler are ignored
// (their reply, if any, is dropped, which the caller sees as `noReply`).
class MethodTable : public ExportedObject {
public:
    using Handler = std::function<void(Invocation&)>;
    MethodTable& on(std::string selector, Handler handler) {
        handlers_[std::move(selector)] = std::move(handler);
        return *this;
    }
    void invoke(Invocation& invocation) override;

private:
    std::unordered_map<std::string, Handler> handlers_;
};

// A remote object proxy: sends messages of the connection's remote interface.
class Proxy {
public:
    const Interface& interface() const { return *interface_; }
    bool conformsTo(std::string_view protocolName) const { return interface_->protocolName() == protocolName; }
    bool isSynchronous() const { return synchronous_; }

    // A message without reply. Returns at once.
    void send(std::string_view selector, std::vector<IpcValue> arguments);
    // A message with reply. Asynchronous proxy: returns at once and `reply` (or the error handler)
    // runs later on the connection's queue. Synchronous proxy: returns after `reply` or the error
    // handler has run on the calling thread.
    void call(std::string_view selector, std::vector<IpcValue> arguments, ReplyHandler reply);
    // Waits, at most `seconds`, until what was sent before has been handed to the peer's socket
    // (nothing waits for room in it), or the connection has ended; true when nothing is left.
    bool waitUntilSent(double seconds) const;

private:
    friend class Connection;
    Proxy(std::shared_ptr<Connection> connection, std::shared_ptr<const Interface> interface,
          ErrorHandler onError, bool synchronous)
        : connection_(std::move(connection)), interface_(std::move(interface)), onError_(std::move(onError)),
          synchronous_(synchronous) {}

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<const Interface> interface_;
    ErrorHandler onError_;
    bool synchronous_;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Origin { serviceName, endpoint, accepted };

    // To the service whose bundle identifier is `serviceName`, launched on the first message.
    static std::shared_ptr<Connection> makeWithServiceName(std::string serviceName,
                                                           std::shared_ptr<ServiceLauncher> launcher = nullptr);
    // To an anonymous listener of this process.
    static std::shared_ptr<Connection> makeWithEndpoint(const ListenerEndpoint& endpoint);
    // The accepting end over a connected SEQPACKET socket (listeners use it).
    static std::shared_ptr<Connection> makeWithSocket(UniqueFd socket);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Set these before `resume`.
    void setExportedInterface(std::shared_ptr<const Interface> interface);
    // Owned by the connection until it is invalidated.
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setRemoteInterface(std::shared_ptr<const Interface> interface);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);
    // Sends never block: what the peer's full socket cannot take waits in order and goes out as
    // room appears. A peer that takes none of it for this long is hung, and the connection is
    // invalidated.
    void setHungPeerTimeout(double seconds) { hungPeerTimeout_ = seconds; }
    static constexpr double defaultHungPeerTimeout = 10;
    // What a peer may make us hold or do for it; one that goes past any of them is cut off like a
    // hung one (invalidated, with a log line naming the bound), so a peer that reads just often
    // enough not to be hung still cannot grow our memory or use up our descriptors.
    void setPeerBounds(PeerBounds bounds);
    PeerBounds peerBounds() const;

    // Starts delivery. A resumed connection keeps itself alive until it is invalidated.
    void resume();
    void invalidate();

    // Nothing when no remote interface is set.
    std::shared_ptr<Proxy> remoteObjectProxy(ErrorHandler onError);
    std::shared_ptr<Proxy> synchronousRemoteObjectProxy(ErrorHandler onError);
    // See Proxy::waitUntilSent.
    bool waitUntilSent(double seconds);

    Origin origin() const { return origin_; }
    const std::string& serviceName() const { return serviceName_; }
    bool isInvalidated() const;
    // The launched service's process id while a channel to it is open; 0 otherwise.
    pid_t processIdentifier() const;
    SerialQueue& queue() { return *queue_; }

    // Reading stops while this many received messages and replies wait for delivery, so a peer
    // that sends faster than we handle fills its socket and waits instead of our memory.
    static constexpr int maxUndelivered = 1024;
    // Likewise for the texts and data they carry: a peer that sends the same large out-of-line
    // value again and again cannot make us hold more than about this much at once.
    static constexpr int64_t maxUndeliveredBytes = int64_t(1) << 30;
    // Connections to one service each get a delivery thread of their own up to this many; past it
    // they share the existing ones (each connection still in order), so a storm of connections to
    // a service that takes none of them cannot make us start a thread each.
    static constexpr size_t maxDeliveryThreadsPerService = 64;

private:
    // Threads. Three parties may read the socket, one at a time: whoever holds the channel's
    // `readMutex` reads, decodes and dispatches (handlers then run on `queue_`).
    //  - The reactor thread (`onReadable`), while the channel's watch is armed.
    //  - A synchronous caller waiting for its own reply (`takeReading`, `readUntilSettled`,
    //    `handBackReading`): it disarms the watch while it reads, sparing a hop through the reactor.
    //  - The idle delivery queue (`readWhileIdle`), so a handler runs on the thread that read its
    //    message; only a queue the connection owns (not one shared with other connections), and
    //    never once a synchronous proxy exists, whose callers must be free to read.
    // `readMutex` is only ever tried, never waited for: it is a token, and so stands outside the
    // lock order. Taking or handing back reading together with (dis)arming the watch is one step
    // under `armMutex`. Reading pauses (`readingPaused_`, the watch removed) while the delivery
    // backlog is full; the delivery that drains it watches the socket again.
    //
    // Lock order (never take an earlier one while holding a later one):
    //   Channel::armMutex -> Connection::mutex_ -> Channel::sendMutex -> Pending::mutex
    //   -> the reactor's own locks.
    // `mutex_` guards the state, channel, pending calls, interfaces, object and handlers;
    // `sendMutex` the outbox of a full socket; `Pending::mutex` a synchronous caller's result.
    // The reactor's `unwatch` waits for a running callback: never unwatch the write side holding
    // `sendMutex` off the reactor thread (its callback takes it). `channelEnded` unwatches the read
    // watch holding `mutex_`; that is safe because only the reader calls it, and while another
    // party reads, `onReadable` and `takeReading` fail their try of `readMutex` before any wait.
    //
    // Atomics, read without a lock: `undelivered_`, `undeliveredBytes_` (raised by the reader,
    // lowered by the queue), `readingPaused_` (written under `mutex_`; the queue reads it first to
    // skip the lock), `synchronousCalls_` (set once), `hungPeerTimeout_` and the other bounds (any
    // thread); a channel's `ended`, `watchToken` and `unanswered` (raised by the reader, lowered
    // by whoever hands an answer to the socket).
    //
    // Debug builds check the thread of `onReadable` and `flushOutbox` (the reactor) and of
    // `readWhileIdle` (the queue).
    friend class Proxy;
    friend class Reply;
    struct Channel;
    struct Pending;
    struct QueuedFrame;
    enum class State { suspended, active, invalidated };

    // `queue`: the delivery queue, shared with other connections; nothing: one of its own.
    explicit Connection(Origin origin, std::shared_ptr<SerialQueue> queue = nullptr);

    void sendMessage(const Proxy& proxy, std::string_view selector, std::vector<IpcValue> arguments,
                     ReplyHandler reply);
    std::shared_ptr<Channel> channelForSending(std::unique_lock<std::mutex>& lock);
    void attachChannel(UniqueFd socket, pid_t pid);
    void watchChannel(const std::shared_ptr<Channel>& channel);
    void onReadable(const std::shared_ptr<Channel>& channel);
    // A synchronous caller (or an idle delivery queue) reading the socket itself: false when the
    // reactor reads (or must) instead.
    bool takeReading(const std::shared_ptr<Channel>& channel);
    void handBackReading(const std::shared_ptr<Channel>& channel);
    // The idle delivery queue waiting on the socket itself, so a message's handler runs on the
    // thread that read it: false when the reactor reads instead.
    bool readWhileIdle(double maxWaitSeconds, int wakeFd);
    void readUntilSettled(const std::shared_ptr<Channel>& channel, Pending& pending);
    // `call`: a message whose sender waits for its reply was dispatched.
    enum class ReadStep { dispatched, call, empty, ended };
    // Receives and dispatches one frame; a channel that ended or broke the protocol is dealt with.
    // With `wait`, blocks for at most the socket's receive timeout.
    ReadStep readFrame(const std::shared_ptr<Channel>& channel, Datagram& datagram, bool wait = false);
    void dispatch(const std::shared_ptr<Channel>& channel, Frame frame);
    void channelEnded(const std::shared_ptr<Channel>& channel);
    void protocolViolation();
    // Invalidates the connection for going past `bound`, and logs which.
    void cutOff(PeerBound bound);
    static void cutOffLater(const std::shared_ptr<Channel>& channel, PeerBound bound);
    void failPending(std::vector<std::shared_ptr<Pending>> pending, ConnectionError error);
    // True when this call invalidated the connection.
    bool invalidateFromPeer(bool peerGone);
    void postDelivery(std::function<void()> block, int64_t bytes);
    bool deliveryBacklogFull() const;
    // False when the channel has ended or the frame cannot be queued.
    static bool sendOnChannel(const std::shared_ptr<Channel>& channel, EncodedFrame frame);
    static void flushOutbox(const std::shared_ptr<Channel>& channel);
    static void scheduleHungCheck(std::weak_ptr<Channel> channel, double delay);
    static void closeOutbox(Channel& channel);

    const Origin origin_;
    std::string serviceName_;
    std::shared_ptr<ServiceLauncher> launcher_;
    std::shared_ptr<SerialQueue> queue_;
    // Only a connection with a queue of its own may wait on its socket while the queue is idle.
    bool ownsQueue_ = true;

    mutable std::mutex mutex_;
    State state_ = State::suspended;
    std::shared_ptr<Channel> channel_;
    uint64_t nextCallId_ = 1;
    std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending_;
    std::shared_ptr<const Interface> exportedInterface_;
    std::shared_ptr<ExportedObject> exportedObject_;
    std::shared_ptr<const Interface> remoteInterface_;
    std::function<void()> interruptionHandler_;
    std::function<void()> invalidationHandler_;
    std::shared_ptr<Connection> selfWhileValid_;
    std::atomic<int> undelivered_{0};
    std::atomic<int64_t> undeliveredBytes_{0};
    std::atomic<bool> readingPaused_{false};
    // Set once a synchronous proxy exists: its callers read their own replies, which an idle
    // delivery queue holding the socket would keep them from.
    std::atomic<bool> synchronousCalls_{false};
    std::atomic<double> hungPeerTimeout_{defaultHungPeerTimeout};
    std::atomic<int64_t> maxUnsentBytes_{PeerBounds{}.unsentBytes};
    std::atomic<int> maxUnsentDescriptors_{PeerBounds{}.unsentDescriptors};
    std::atomic<int> maxUnansweredQueries_{PeerBounds{}.unansweredQueries};
};

}  // namespace bw::ipc
