// The dedicated thread on which JavaScript contexts live. Other threads reach it by posting blocks,
// by waiting for a posted block's result, or by arming one-shot timers on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/Clock.h"
#include "platform/QualityOfService.h"
#include "platform/SyncCall.h"
#include "platform/RunLoop.h"

namespace bw {

class JSThread final {
    struct State;

public:
    using Block = std::function<void()>;

    static constexpr std::size_t stackSize = 0x800000;
    // The JavaScript stack given to contexts on a JSThread; below `stackSize` so the engine's own
    // limit trips before the native stack runs out.
    static constexpr std::size_t jsStackLimit = 0x600000;
    // Threads that run boxed engines: some engine paths recurse in native code with almost no box
    // stack per level, and need this much before the engine's own limit turns them into RangeErrors.
    static constexpr std::size_t boxedStackSize = 16 * 1024 * 1024;

    // Thrown by `sync` when the thread has stopped (or stops) before running the block: such a
    // block never runs, and waiting for it would hang the caller for ever.
    class Stopped : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The handle of one timer armed by `after`.
    class Scheduled : public std::enable_shared_from_this<Scheduled> {
    public:
        // The block will not run if it has not started; any thread, any number of times. A cancel
        // racing with the firing may still let the block run once.
        void cancel();

    private:
        friend class JSThread;
        explicit Scheduled(std::weak_ptr<State> owner) : owner_(std::move(owner)) {}

        std::atomic<bool> cancelled_{false};
        RunLoop::TimerId timer_ = 0;  // read and written on the owner's thread only
        std::weak_ptr<State> owner_;
    };

    // Starts the thread (`stackSize` unless given; `boxedStackSize` for boxed engines) before returning. The whole name is kept; the kernel shows at
    // most its first 15 bytes. `qos` is recorded only. Timers read `clock` (nullptr: the system clock).
    JSThread(std::string name, QualityOfService qos = QualityOfService::userInitiated, const Clock* clock = nullptr,
             std::size_t stackBytes = stackSize);
    // Releasing the object neither stops nor harms the thread: the thread keeps its own state.
    // Owners call `stop()` when done.
    ~JSThread() = default;
    JSThread(const JSThread&) = delete;
    JSThread& operator=(const JSThread&) = delete;

    const std::string& name() const;
    QualityOfService qos() const;
    bool isCurrent() const;

    // Blocks posted from one thread run in posting order, one at a time. After `stop()` blocks are
    // accepted but never run; they are released unrun.
    void async(Block block);

    // Runs `body` on the thread and answers its result; inline when called on the thread itself.
    // Throws `Stopped` instead of hanging when the thread has stopped. Never sync into a JSThread
    // that may be waiting on the caller.
    template <typename F>
    std::invoke_result_t<F&> sync(F&& body);

    // Runs `block` once on the thread after `delaySeconds` (negative and NaN: at once) unless cancelled.
    std::shared_ptr<Scheduled> after(double delaySeconds, Block block);

    // Asks the thread to end after the blocks posted before it; returns at once.
    void stop();

private:
    static void post(State& state, Block block);
    static void body(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

template <typename F>
std::invoke_result_t<F&> JSThread::sync(F&& body) {
    using R = std::invoke_result_t<F&>;
    if (isCurrent()) return body();
    return detail::syncCall<R>(
        body, [this](Block block) { async(std::move(block)); }, [this] { throw Stopped("JSThread " + name() + " has stopped"); });
}

}  // namespace bw
