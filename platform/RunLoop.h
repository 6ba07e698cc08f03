// A loop of posted blocks and one-shot timers, run by one thread at a time.
//
// Each turn runs the blocks that were queued when the turn began, in posting order, then the timers
// that were due and armed when the turn began, in deadline order (ties in arming order). Blocks and
// timers added during a turn wait for the next one, so a zero-delay timer always lets a turn pass.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/Clock.h"
#include "platform/UniqueFd.h"

namespace bw {

class RunLoop : private Clock::Watcher {
public:
    using Block = std::function<void()>;
    using TimerId = std::uint64_t;  // never 0

    // Timer deadlines are read from `clock`'s media time; nullptr means the system clock. A clock
    // moved by hand wakes the loop when it moves; a run on another clock checks its timers every
    // millisecond, since that clock moves unannounced.
    explicit RunLoop(const Clock* clock = nullptr);
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The loop whose turn is running on the calling thread, if any.
    static RunLoop* current();
    bool isCurrent() const { return current() == this; }

    // Both callable from any thread; they wake a waiting run.
    void post(Block block);
    // Negative and NaN delays count as 0.
    TimerId addTimer(double delaySeconds, Block block);
    // The same at a deadline on the loop's clock (NaN: now). One already past is due at once and
    // keeps its place among the others by its deadline.
    TimerId addTimerAt(double deadline, Block block);
    // Answers whether the timer was still pending; its block is released here.
    bool cancelTimer(TimerId id);

    // Runs turns until `stop()`.
    void run();
    // Ends the active run after the block or timer in progress; the blocks not yet run stay queued.
    // Without an active run it does nothing.
    void stop();
    // Makes a waiting run look at its timers again (after a manual clock moved, for instance).
    void wake();

    // Waits in place of `run`'s own wait while nothing is queued or due, so the running thread can
    // wait on a descriptor of its owner's as well. It gets the longest time it may wait and a
    // descriptor that turns readable when work arrives (or the run must stop), and answers whether
    // it waited; when it did not, the run waits as usual. Any thread; replaces the previous one.
    using IdleWait = std::function<bool(double maxWaitSeconds, int wakeFd)>;
    void setIdleWait(IdleWait wait);

    // One turn, waiting at most `maxWaitSeconds` for work to arrive; answers whether anything ran.
    bool runTurn(double maxWaitSeconds = 0);
    // Turns until nothing is queued or due; answers the number of turns that ran something.
    std::size_t runUntilIdle();

    // Drops every queued block and timer without running them (outside the loop's lock).
    void discardPending();

    std::size_t pendingBlocks() const;
    std::size_t pendingTimers() const;

private:
    void clockMoved() override { wake(); }
    bool isIdle() const override;
    std::uint64_t activity() const override;
    bool hasDueWorkLocked(double now) const;
    double waitSecondsLocked(double now) const;
    bool turn(std::unique_lock<std::mutex>& lock);
    void signalIdleWaitLocked();
    bool waitIdleLocked(std::unique_lock<std::mutex>& lock, double seconds);

    const Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable wakeup_;
    std::deque<Block> blocks_;
    std::map<std::pair<double, TimerId>, Block> timers_;
    std::unordered_map<TimerId, double> timerDeadlines_;
    TimerId nextTimer_ = 1;
    std::atomic<bool> stopRequested_{false};
    std::uint64_t changes_ = 0;  // bumped by every post, timer and wake, so waits see them
    int runDepth_ = 0;
    int turning_ = 0;  // turns in progress (a block may run a nested one)
    std::shared_ptr<const IdleWait> idleWait_;
    UniqueFd idleWakeFd_;       // an eventfd, made with the first idle wait
    bool inIdleWait_ = false;   // `run` waits in idleWait_
    bool idleWakeSent_ = false;  // idleWakeFd_ holds a count to drain
    std::shared_ptr<void> watch_;  // while the clock announces its moves
};

}  // namespace bw
