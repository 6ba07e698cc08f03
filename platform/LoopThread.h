// A thread with a run loop of its own. Other threads reach it by posting blocks, by waiting for a
// posted block's result, or by arming one-shot timers on it. `SerialQueue` (ends with its owner)
// and `JSThread` (runs until stopped) are the two ways the system holds one.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/Clock.h"
#include "platform/QualityOfService.h"
#include "platform/RunLoop.h"
#include "platform/SyncCall.h"

namespace bw {

class LoopThread final {
    struct State;

public:
    using Block = std::function<void()>;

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
        friend class LoopThread;
        explicit Scheduled(std::weak_ptr<State> owner) : owner_(std::move(owner)) {}

        std::atomic<bool> cancelled_{false};
        RunLoop::TimerId timer_ = 0;  // read and written on the owner's thread only
        std::weak_ptr<State> owner_;
    };

    // Starts the thread with `stackBytes` of stack before returning; creation failing ends the
    // process, since nothing that needs the thread could run. The whole name is kept; the kernel
    // shows at most its first 15 bytes. `qos` is recorded only. Timers read `clock` (nullptr: the
    // system clock).
    LoopThread(std::string name, QualityOfService qos, const Clock* clock, std::size_t stackBytes);
    // Unless joined, the thread runs on with its own state until stopped.
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    const std::string& name() const;
    QualityOfService qos() const;
    bool isCurrent() const;

    // Blocks posted from one thread run in posting order, one at a time. After `stop()` blocks are
    // accepted but never run; they are released unrun.
    void async(Block block);

    // Runs `body` on the thread and answers its result (exceptions pass through); inline when called
    // on the thread itself. Throws `Stopped` instead of hanging when the thread has stopped. Never
    // sync into a thread that may be waiting on the caller.
    template <typename F>
    std::invoke_result_t<F&> sync(F&& body);

    // Runs `block` once on the thread `delaySeconds` from now (negative and NaN: at once) unless
    // cancelled. The timer is armed when the thread reaches it, after the blocks posted before, so
    // it never fires ahead of them.
    std::shared_ptr<Scheduled> after(double delaySeconds, Block block);

    // While the thread has nothing to run it waits in `wait` instead (see `RunLoop::setIdleWait`).
    void setIdleWait(RunLoop::IdleWait wait);

    // Asks the thread to end after the blocks posted before it; returns at once. Timers not yet due
    // are dropped.
    void stop();
    // Waits until the thread has ended and released what it never ran. Call after `stop()`, from
    // another thread, at most once.
    void join();

private:
    static void post(State& state, Block block);
    static void body(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    pthread_t thread_{};
    bool joined_ = false;
};

template <typename F>
std::invoke_result_t<F&> LoopThread::sync(F&& body) {
    using R = std::invoke_result_t<F&>;
    if (isCurrent()) return body();
    return detail::syncCall<R>(
        body, [this](Block block) { async(std::move(block)); },
        [this] { throw Stopped("thread " + name() + " has stopped"); });
}

}  // namespace bw
