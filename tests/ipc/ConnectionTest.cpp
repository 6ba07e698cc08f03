// Connections inside one process: delivery, replies, and a hostile peer writing raw frames.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "ipc/Connection.h"
#include "ipc/FrameSocket.h"
#include "ipc/Listener.h"
#include "tests/ipc/AcceptingDelegate.h"

namespace bw::ipc {
namespace {

// Sends one datagram with its descriptors; false when the peer's buffer is full.
bool sendNonBlocking(int socket, const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
    // The cast is needed because iovec has no const form; sendmsg only reads the bytes.
    iovec io{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    // Room for 8 descriptors, so callers must not pass more. The alignment is needed because the
    // start of the buffer is accessed as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    if (!fds.empty()) {
        msg.msg_control = control;
        // The buffer length counts the padding after the descriptors, while cmsg_len below leaves
        // it out. For one descriptor on 64-bit Linux that is 24 against 20 bytes.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_DONTWAIT turns a full buffer into EAGAIN, which callers use to notice back-pressure, and
    // MSG_NOSIGNAL keeps a closed peer from killing the test process with SIGPIPE. Any other error
    // also returns false, but fails the test.
    if (::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    EXPECT_EQ(errno, EAGAIN);
    return false;
}

// One interface serves as both the exported and the remote side in these tests. It mixes methods
// with and without a reply and values that may and may not be null, so that bad frames can break
// each of these rules.
std::shared_ptr<const Interface> testInterface() {
    static auto interface = Interface::make(
        "TestXPC", {
                       MethodSignature::message("note:", {Arg::int64}),
                       MethodSignature::withReply("double:reply:", {Arg::int64}, {Arg::int64}),
                       MethodSignature::withReply("silent:reply:", {}, {Arg::text}),
                       MethodSignature::withReply("text:reply:", {Arg::optionalText}, {Arg::optionalText}),
                       MethodSignature::message("blob:", {Arg::data}),
                   });
    return interface;
}

// Counts events across threads. A raise that comes before the wait is not lost, since wait() looks
// at the count and not at the signal, and count() lets a test check that a handler ran exactly
// once or not at all.
class Flag {
public:
    void raise() {
        std::lock_guard lock(m_);
        ++count_;
        cv_.notify_all();
    }
    // Returns false after ten seconds, so a missing event fails the test instead of hanging it.
    bool wait(int n = 1) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(m_);
        return count_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};

// The accepting side of a socket pair whose other end the test writes by hand.
class IpcConnection : public ::testing::Test {
protected:
    // Interfaces, handlers and the exported object are all in place before resume(), because a
    // frame may be delivered as soon as the connection runs.
    void SetUp() override {
        UniqueFd ours;
        ASSERT_TRUE(makeSocketPair(ours, raw));
        connection = Connection::makeWithSocket(std::move(ours));
        connection->setExportedInterface(testInterface());
        connection->setRemoteInterface(testInterface());
        auto table = std::make_shared<MethodTable>();
        table->on("note:", [this](Invocation& i) {
            std::lock_guard lock(notesMutex);
            notes.push_back(i.arguments.int64(0));
        });
        table->on("double:reply:", [](Invocation& i) { i.reply->send({i.arguments.int64(0) * 2}); });
        // Returns without using its reply, which is how the tests get a dropped one.
        table->on("silent:reply:", [](Invocation&) {});
        connection->setExportedObject(table);
        connection->setInvalidationHandler([this] { invalidated.raise(); });
        connection->resume();
    }
    void TearDown() override {
        connection->invalidate();
        // Waits behind the work already on the queue, so that no handler still uses the fixture's
        // members when they are destroyed.
        connection->queue().sync([] {});
    }

    // A fatal assertion here leaves only this helper; the calling test runs on, marked as failed.
    void writeFrame(const Frame& frame) {
        auto encoded = encodeFrame(frame);
        ASSERT_TRUE(encoded.hasValue());
        ASSERT_EQ(sendFrame(raw.get(), *encoded), SocketStatus::ok);
    }
    // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. On
    // failure the caller gets an empty frame and its own checks fail in turn.
    Frame readFrame() {
        Datagram d;
        EXPECT_EQ(receiveDatagram(raw.get(), true, d), SocketStatus::ok);
        auto frame = decodeFrame(d.bytes, std::move(d.fds));
        EXPECT_TRUE(frame.hasValue());
        return frame ? std::move(*frame) : Frame{};
    }
    // A call id of 0 stands for a message that wants no reply, so methods with a reply need a
    // non-zero id.
    static Frame message(std::string selector, std::vector<IpcValue> values, uint64_t callId = 0) {
        Frame f;
        f.selector = std::move(selector);
        f.values = std::move(values);
        f.callId = callId;
        return f;
    }

    UniqueFd raw;
    std::shared_ptr<Connection> connection;
    // Guards notes, which the handler fills on the connection's queue while the test reads it from
    // its own thread.
    std::mutex notesMutex;
    std::vector<int64_t> notes;
    Flag invalidated;
};

TEST_F(IpcConnection, DeliversInOrderAndAnswersReplies) {
    for (int64_t i = 0; i < 100; ++i) writeFrame(message("note:", {i}));
    // Doubles as a marker: delivery is in order, so once its reply is read, all 100 notes before
    // it have been handled and can be checked without a further wait.
    writeFrame(message("double:reply:", {int64_t(21)}, 5));
    Frame reply = readFrame();
    EXPECT_EQ(reply.kind, FrameKind::reply);
    EXPECT_EQ(reply.callId, 5u);
    EXPECT_EQ(reply.values, std::vector<IpcValue>{int64_t(42)});
    std::lock_guard lock(notesMutex);
    ASSERT_EQ(notes.size(), 100u);
    for (int64_t i = 0; i < 100; ++i) EXPECT_EQ(notes[i], i);
}

TEST_F(IpcConnection, DroppedReplyTellsTheCaller) {
    writeFrame(message("silent:reply:", {}, 9));
    Frame answer = readFrame();
    EXPECT_EQ(answer.kind, FrameKind::noReply);
    // The answer carries the id of the call, so the caller can tell which of its pending calls
    // will get no reply.
    EXPECT_EQ(answer.callId, 9u);
}

TEST_F(IpcConnection, ReplyOfTheWrongKindsInvalidatesAndFailsTheCall) {
    auto proxy = connection->remoteObjectProxy(nullptr);
    Flag failed;
    std::vector<ConnectionError> errors;
    auto asyncProxy = connection->remoteObjectProxy([&](ConnectionError e) {
        errors.push_back(e);
        failed.raise();
    });
    asyncProxy->call("double:reply:", {int64_t(1)}, [](const IpcArguments&) { ADD_FAILURE() << "bad reply delivered"; });
    // The peer has to read the call first, since the connection picks the call id and the forged
    // reply must carry it to be matched.
    Frame call = readFrame();
    Frame reply;
    reply.kind = FrameKind::reply;
    reply.callId = call.callId;
    // Text where the interface promises an int64, so the frame is well formed and only the check
    // against the method's signature can refuse it.
    reply.values = {"not an integer"};
    writeFrame(reply);
    // Waiting on the flag also orders the threads: the error was stored before raise(), so errors
    // can be read without a lock of its own.
    ASSERT_TRUE(failed.wait());
    EXPECT_EQ(errors, std::vector<ConnectionError>{ConnectionError::invalid});
    // The bad reply ends the whole connection, not just the one call.
    EXPECT_TRUE(invalidated.wait());
}

TEST_F(IpcConnection, SynchronousCallEndsWhenThePeerGoes) {
    // The peer needs its own thread because the synchronous call blocks this one. It reads the
    // call before closing, so the call is truly in flight when the socket goes.
    std::thread peer([&] {
        readFrame();
        raw.reset();
    });
    bool replied = false;
    std::vector<ConnectionError> errors;
    connection->synchronousRemoteObjectProxy([&](ConnectionError e) { errors.push_back(e); })
        ->call("double:reply:", {int64_t(3)}, [&](const IpcArguments&) { replied = true; });
    peer.join();
    EXPECT_FALSE(replied);
    // Checked without a wait: the error must have been reported by the time the synchronous call
    // returns.
    EXPECT_EQ(errors, std::vector<ConnectionError>{ConnectionError::invalid});
    EXPECT_TRUE(invalidated.wait());
}

// A synchronous caller may read the socket itself: messages that arrive before its reply are still
// delivered in order, and the reactor reads again once the caller has its reply.
TEST_F(IpcConnection, SynchronousCallAmidMessagesKeepsDeliveryWhole) {
    std::thread peer([&] {
        Frame call = readFrame();
        // These notes sit in the socket ahead of the reply, so the caller cannot reach its answer
        // without passing them, and none may be dropped or overtaken.
        for (int64_t i = 0; i < 50; ++i) writeFrame(message("note:", {i}));
        Frame reply;
        reply.kind = FrameKind::reply;
        reply.callId = call.callId;
        reply.values = {int64_t(7)};
        writeFrame(reply);
    });
    int64_t answer = 0;
    connection->synchronousRemoteObjectProxy(nullptr)->call(
        "double:reply:", {int64_t(3)}, [&](const IpcArguments& a) { answer = a.int64(0); });
    peer.join();
    EXPECT_EQ(answer, 7);
    // The numbering goes on where the peer stopped, so notes must end up as 0 to 59 without a gap
    // at the point where reading passes back to the reactor.
    for (int64_t i = 50; i < 60; ++i) writeFrame(message("note:", {i}));
    writeFrame(message("double:reply:", {int64_t(1)}, 99));
    EXPECT_EQ(readFrame().callId, 99u);
    connection->queue().sync([] {});
    std::lock_guard lock(notesMutex);
    ASSERT_EQ(notes.size(), 60u);
    for (int64_t i = 0; i < 60; ++i) EXPECT_EQ(notes[size_t(i)], i);
}

// Callers on several threads at once: whichever reads the socket settles the others' calls too, and
// each gets its own answer, whatever order the peer answers in.
TEST_F(IpcConnection, ConcurrentSynchronousCallsEachGetTheirReply) {
    constexpr int kCallers = 6;
    std::thread peer([&] {
        std::vector<Frame> calls;
        // All six calls are read before any is answered, so they are all pending together. If one
        // waiting caller kept another from sending, the sixth read would never finish. The answers
        // then go out in reverse order.
        for (int i = 0; i < kCallers; ++i) calls.push_back(readFrame());
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            Frame reply;
            reply.kind = FrameKind::reply;
            reply.callId = it->callId;
            // Ten times the argument, so each answer belongs to one caller only: the caller with i
            // = 2 sends 3 and must get 30. The -1 for a value that is not an integer matches no
            // caller.
            reply.values = {it->values.at(0).asInt64() ? *it->values.at(0).asInt64() * 10 : int64_t(-1)};
            writeFrame(reply);
        }
    });
    auto proxy = connection->synchronousRemoteObjectProxy(nullptr);
    // Sized in advance, so each thread writes just its own element and no lock is needed; the
    // joins come before the reads.
    std::vector<int64_t> answers(kCallers, 0);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] {
            proxy->call("double:reply:", {int64_t(i + 1)}, [&](const IpcArguments& a) { answers[size_t(i)] = a.int64(0); });
        });
    for (auto& t : callers) t.join();
    peer.join();
    for (int i = 0; i < kCallers; ++i) EXPECT_EQ(answers[size_t(i)], (i + 1) * 10) << i;
}

// An idle connection's queue waits on the socket itself and runs what arrives: handlers run on the
// queue in the order sent, work posted to the queue meanwhile still runs, and a handler may call
// the peer synchronously, after which messages keep coming in order.
TEST_F(IpcConnection, IdleQueueReadingKeepsQueueWorkAndOrder) {
    // Replaces the fixture's table for this test, before the first frame is written. Its handlers
    // hold references to the locals below, so the queue must be drained before the test returns.
    auto table = std::make_shared<MethodTable>();
    // This and seen have no lock: they are filled on the queue and read inside a sync block on the
    // same queue.
    std::vector<bool> onQueue;
    std::vector<int64_t> seen;
    std::shared_ptr<Proxy> synchronous;
    table->on("note:", [&](Invocation& i) {
        onQueue.push_back(connection->queue().isCurrent());
        seen.push_back(i.arguments.int64(0));
        // The handler for note 20 blocks the queue until the test thread answers its call. The
        // reply is stored negated, so that it stands out among the notes and shows its place in
        // the order.
        if (i.arguments.int64(0) == 20) {
            synchronous = connection->synchronousRemoteObjectProxy(nullptr);
            synchronous->call("double:reply:", {int64_t(4)},
                              [&](const IpcArguments& a) { seen.push_back(-a.int64(0)); });
        }
    });
    table->on("double:reply:", [](Invocation& i) { i.reply->send({i.arguments.int64(0) * 2}); });
    connection->setExportedObject(table);

    Flag posted;
    for (int64_t n = 0; n < 40; ++n) {
        writeFrame(message("note:", {n}));
        // Runs for n = 0, 10, 20 and 30, and the delayed form below for 5, 15, 25 and 35. That
        // makes the eight raises waited for at the end.
        if (n % 10 == 0) connection->queue().async([&] { posted.raise(); });
        if (n % 10 == 5) connection->queue().after(0.001, [&] { posted.raise(); });
        if (n == 20) {
            // Must happen before note 21 is written: the handler for note 20 is waiting for this
            // answer, and the next frame the peer reads is its call. The 8 is the handler's 4
            // doubled.
            Frame call = readFrame();
            Frame reply;
            reply.kind = FrameKind::reply;
            reply.callId = call.callId;
            reply.values = {int64_t(8)};
            writeFrame(reply);
        }
    }
    writeFrame(message("double:reply:", {int64_t(5)}, 77));
    Frame last = readFrame();
    EXPECT_EQ(last.callId, 77u);
    EXPECT_EQ(last.values, std::vector<IpcValue>{int64_t(10)});
    // Also makes sure that no posted block runs after the flag it refers to is gone.
    EXPECT_TRUE(posted.wait(8));
    // Expects 0 to 20, then -8, then 21 to 39: the reply comes back inside the handler for 20,
    // before the next note is delivered. onQueue has 40 entries, one for each note and none for
    // the reply.
    connection->queue().sync([&] {
        std::vector<int64_t> expected;
        for (int64_t n = 0; n < 40; ++n) {
            expected.push_back(n);
            if (n == 20) expected.push_back(-8);
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(onQueue, std::vector<bool>(40, true));
    });
}

// A peer that sends faster than we deliver fills its socket and waits; nothing is lost or reordered.
// A connection over a raw socket whose handler for one selector holds every delivery until
// released, so that what the peer sends piles up; the peer sends until its socket stays full.
class HeldBackConnection {
public:
    // The handler waits inside the connection's queue until release() opens it, so the first
    // delivery blocks all later ones. The record function runs under the lock and its result is
    // kept in order of delivery. A socket failure is only an EXPECT, since fatal assertions cannot
    // be used in a constructor.
    HeldBackConnection(const char* selector, std::function<int64_t(Invocation&)> record) {
        UniqueFd ours;
        EXPECT_TRUE(makeSocketPair(ours, theirs));
        connection = Connection::makeWithSocket(std::move(ours));
        connection->setExportedInterface(testInterface());
        auto table = std::make_shared<MethodTable>();
        table->on(selector, [this, record](Invocation& i) {
            std::unique_lock lock(m_);
            changed_.wait(lock, [&] { return open_; });
            seen_.push_back(record(i));
            changed_.notify_all();
        });
        connection->setExportedObject(table);
        connection->resume();
    }
    // Waits for the queue to finish, because the handler uses this object. If anything was sent,
    // release() must come first: a held delivery waits without a time limit, and the sync waits
    // behind it.
    ~HeldBackConnection() {
        connection->invalidate();
        connection->queue().sync([] {});
    }

    // Sends frame n for n = 0, 1, ... until the socket stays full for a second or `limit`
    // frames went out; answers how many went out.
    int64_t sendUntilFull(int64_t limit, const std::function<bool(int64_t)>& send) {
        int64_t sent = 0;
        for (; sent < limit; ++sent) {
            if (send(sent)) continue;
            pollfd writable{theirs.get(), POLLOUT, 0};
            // A zero from poll means the socket stayed full for the whole second, which is taken
            // as the reader having stopped.
            if (::poll(&writable, 1, 1000) == 0) break;
            // There is room again, so the same frame is retried: after a failure at 7, sent drops
            // to 6 and the loop's increment brings it back to 7. Frame numbers thus have no gaps.
            --sent;
        }
        return sent;
    }

    // Lets the held deliveries run and answers what they recorded once `count` have run.
    std::vector<int64_t> release(int64_t count) {
        std::unique_lock lock(m_);
        open_ = true;
        changed_.notify_all();
        // Waits for exactly the number sent, so one lost frame shows up as a timeout. The result
        // is copied while the lock is held.
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return int64_t(seen_.size()) == count; }));
        return seen_;
    }

    UniqueFd theirs;
    std::shared_ptr<Connection> connection;

private:
    std::mutex m_;
    std::condition_variable changed_;
    // Opens once and is never closed again, so deliveries after release() run straight through.
    bool open_ = false;
    std::vector<int64_t> seen_;
};

TEST(IpcConnectionHostilePeer, FloodIsHeldBackAtTheSocket) {
    HeldBackConnection held("note:", [](Invocation& i) { return i.arguments.int64(0); });
    int64_t sent = held.sendUntilFull(200000, [&](int64_t n) {
        Frame f;
        f.selector = "note:";
        f.values = {n};
        return sendNonBlocking(held.theirs.get(), encodeFrame(f)->bytes, {});
    });
    EXPECT_LT(sent, 200000) << "the socket never filled: reading did not stop";
    // The connection takes in frames up to its own limit before it stops reading, and those left
    // in the socket come on top, so fewer would mean that it stopped too early.
    EXPECT_GE(sent, Connection::maxUndelivered);
    auto seen = held.release(sent);
    // The value in each frame is its number, so position i must hold i; a lost, repeated or
    // reordered frame breaks this.
    for (int64_t i = 0; i < int64_t(seen.size()); ++i) ASSERT_EQ(seen[i], i);
}

TEST(IpcConnectionHostilePeer, LargeValuesAreHeldBackByTheirSize) {
    // Only the number of deliveries matters here, so the recorded value is a constant.
    HeldBackConnection held("blob:", [](Invocation&) { return int64_t(0); });
    // One frame with a 128 MiB value, sent again and again with the same sealed memfd: the
    // receiver maps it and never touches it, but each frame carries 128 MiB.
    constexpr size_t kSize = size_t(128) << 20;
    // An anonymous read-only mapping gives 128 MiB of zeros without filling a buffer. It is handed
    // to the Blob below and not unmapped here.
    void* zeros = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    Frame f;
    f.selector = "blob:";
    f.values = {Blob::adoptMapping(zeros, kSize)};
    auto encoded = encodeFrame(f);
    ASSERT_TRUE(encoded) << "could not encode the large frame";

    int64_t sent = held.sendUntilFull(4 * Connection::maxUndelivered, [&](int64_t) {
        // The same descriptors can be sent each time, because SCM_RIGHTS gives the receiver its
        // own duplicates and leaves ours open.
        return sendNonBlocking(held.theirs.get(), encoded->bytes, encoded->fds);
    });
    // The count limit alone would let a full socket's worth more than 1024 frames through.
    EXPECT_LT(sent, Connection::maxUndelivered) << "reading did not stop at the byte budget";
    // The lower bound is the byte budget divided by the size of one value: a connection that
    // stopped before using its budget would fail here.
    EXPECT_GE(sent, Connection::maxUndeliveredBytes / int64_t(kSize));
    held.release(sent);
}

// Each of these ends the connection without reaching the exported object or crashing.
TEST(IpcConnectionHostilePeer, BadFramesInvalidate) {
    auto raw = [](std::vector<uint8_t> bytes) { return bytes; };
    // For frames that encode without trouble but break the interface's rules, so that the
    // receiving connection has to refuse them after decoding.
    auto frameBytes = [](Frame f) { return encodeFrame(f)->bytes; };
    auto msg = [](std::string sel, std::vector<IpcValue> v, uint64_t id = 0) {
        Frame f;
        f.selector = std::move(sel);
        f.values = std::move(v);
        f.callId = id;
        return f;
    };
    Frame forgedReply;
    forgedReply.kind = FrameKind::reply;
    // No call is made in this test, so no id can match a pending one.
    forgedReply.callId = 1000;
    Frame control;
    control.kind = FrameKind::newConnection;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"garbage", raw({1, 2, 3, 4, 5})},
        {"unknown selector", frameBytes(msg("nope:", {}))},
        {"wrong argument kind", frameBytes(msg("note:", {"x"}))},
        {"missing argument", frameBytes(msg("note:", {}))},
        {"null for a required value", frameBytes(msg("note:", {IpcValue()}))},
        {"reply wanted from a message without one", frameBytes(msg("note:", {int64_t(1)}, 4))},
        {"no call id for a method with reply", frameBytes(msg("double:reply:", {int64_t(1)}))},
        {"reply to a call never made", frameBytes(forgedReply)},
        {"control frame on a connection", frameBytes(control)},
        {"oversized datagram", std::vector<uint8_t>(FrameLimits::maxFrameBytes + 100, 'B')},
    };
    // Each case gets a fresh pair and connection, because a bad frame ends the one it arrives on.
    for (const auto& c : cases) {
        UniqueFd ours, theirs;
        ASSERT_TRUE(makeSocketPair(ours, theirs));
        auto connection = Connection::makeWithSocket(std::move(ours));
        connection->setExportedInterface(testInterface());
        Flag invoked, invalidated;
        auto table = std::make_shared<MethodTable>();
        table->on("note:", [&](Invocation&) { invoked.raise(); });
        table->on("double:reply:", [&](Invocation&) { invoked.raise(); });
        connection->setExportedObject(table);
        connection->setInvalidationHandler([&] { invalidated.raise(); });
        connection->resume();
        ASSERT_EQ(sendDatagram(theirs.get(), c.bytes, {}), SocketStatus::ok) << c.name;
        EXPECT_TRUE(invalidated.wait()) << c.name;
        // The peer hears the end of the connection.
        Datagram d;
        SocketStatus status;
        // The connection may have sent something before it closed, so whatever arrives is read and
        // dropped until the status is no longer ok; that last status must be closed.
        do status = receiveDatagram(theirs.get(), true, d);
        while (status == SocketStatus::ok);
        EXPECT_EQ(status, SocketStatus::closed) << c.name;
        // Lets work still on the queue finish first, so that a late handler call or a second
        // invalidation would show in the counts below.
        connection->queue().sync([] {});
        EXPECT_EQ(invoked.count(), 0) << c.name;
        EXPECT_EQ(invalidated.count(), 1) << c.name;
    }
}

class Accepting : public test::AcceptingDelegate {
    // Called by the base class for each accepted connection before it is resumed, so the table is
    // there for the first message. The handler sends its argument back unchanged, and a null text
    // must come back as null.
    void prepare(Connection& c) override {
        c.setExportedInterface(testInterface());
        auto table = std::make_shared<MethodTable>();
        table->on("text:reply:", [](Invocation& i) { i.reply->send({i.arguments.optionalText(0)}); });
        c.setExportedObject(table);
    }
};

TEST(IpcListener, EndpointConnectionsReachTheDelegate) {
    auto listener = Listener::anonymous();
    auto delegate = std::make_shared<Accepting>();
    listener->setDelegate(delegate);
    listener->resume();
    auto connection = Connection::makeWithEndpoint(listener->endpoint());
    connection->setRemoteInterface(testInterface());
    connection->resume();
    // Starts as a text, so that the null checked below can only come from the reply handler; had
    // it not run, "unset" would remain.
    std::optional<std::string> answer = "unset";
    connection->synchronousRemoteObjectProxy(nullptr)->call("text:reply:", {IpcValue()},
                                                            [&](const IpcArguments& a) { answer = a.optionalText(0); });
    EXPECT_EQ(answer, std::nullopt);

    // Ending the accepted side invalidates the client, once.
    Flag invalidated, interrupted;
    connection->setInvalidationHandler([&] { invalidated.raise(); });
    connection->setInterruptionHandler([&] { interrupted.raise(); });
    // The delegate records the connection before resuming it, and a reply has already come
    // through, so it is found here without a real wait.
    auto accepted = delegate->connection(0);
    ASSERT_TRUE(accepted);
    accepted->invalidate();
    EXPECT_TRUE(invalidated.wait());
    // A second end on purpose: after the sync, the handler must still have run only once. The
    // interruption handler must stay silent, since the peer ending the connection counts as
    // invalidation.
    connection->invalidate();
    connection->queue().sync([] {});
    EXPECT_EQ(invalidated.count(), 1);
    EXPECT_EQ(interrupted.count(), 0);
}

TEST(IpcListener, RefusedConnectionIsInvalidated) {
    auto listener = Listener::anonymous();
    auto delegate = std::make_shared<Accepting>();
    // Makes the delegate answer false before it prepares or records the connection.
    delegate->setAccepts(false);
    listener->setDelegate(delegate);
    listener->resume();
    auto connection = Connection::makeWithEndpoint(listener->endpoint());
    Flag invalidated;
    // Set before resume(), so that a refusal that comes at once is not missed.
    connection->setInvalidationHandler([&] { invalidated.raise(); });
    connection->resume();
    EXPECT_TRUE(invalidated.wait());

    // An endpoint whose listener is gone gives a connection that ends at once.
    auto endpoint = Listener::anonymous()->endpoint();
    auto orphan = Connection::makeWithEndpoint(endpoint);
    Flag orphanInvalidated;
    orphan->setInvalidationHandler([&] { orphanInvalidated.raise(); });
    orphan->resume();
    EXPECT_TRUE(orphanInvalidated.wait());
}

}  // namespace
}  // namespace bw::ipc
