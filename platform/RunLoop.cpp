/*
 * Blocks and timers are queued under one mutex and run turn by turn on the thread that drives the
 * loop. Posting, arming and waking bump `changes_` and signal the waiter; `run` and `runTurn` note
 * that count before sleeping, so an arrival in between is not missed. `turn` calls the work with
 * the mutex released, because a block may post, cancel or stop on the same loop. Dropped blocks
 * are destroyed outside the mutex too, since their captures may call back in.
 */
#include "platform/RunLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace bw {
namespace {

thread_local RunLoop* currentLoop = nullptr;

// Puts back the previous loop, not null: a block of one loop may run another loop, or the same one
// nested, on this thread.
class CurrentScope {
public:
    explicit CurrentScope(RunLoop* loop) : previous_(currentLoop) { currentLoop = loop; }
    ~CurrentScope() { currentLoop = previous_; }

private:
    RunLoop* previous_;
};

// Waits are cut into pieces of at most an hour: a far or infinite deadline must not overflow the
// condition variable's arithmetic.
constexpr double maxWaitSlice = 3600.0;

}  // namespace

RunLoop::RunLoop(const Clock* clock) : clock_(clock ? *clock : Clock::system()) { watch_ = clock_.watch(*this); }

RunLoop::~RunLoop() {
    watch_.reset();
    discardPending();
}

RunLoop* RunLoop::current() { return currentLoop; }

void RunLoop::post(Block block) {
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
        ++changes_;
        // Notified under the lock: once it is released the loop may run, end and be destroyed.
        wakeup_.notify_all();
        signalIdleWaitLocked();
    }
}

RunLoop::TimerId RunLoop::addTimer(double delaySeconds, Block block) {
    double delay = delaySeconds >= 0 ? delaySeconds : 0;  // NaN fails the comparison too
    return addTimerAt(clock_.mediaTime() + delay, std::move(block));
}

RunLoop::TimerId RunLoop::addTimerAt(double deadline, Block block) {
    // NaN compares false with everything and would break the ordering of `timers_`.
    if (std::isnan(deadline)) deadline = clock_.mediaTime();
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextTimer_++;
        // Sorted by deadline, then id, so equal deadlines fire in arming order. Both maps must
        // change together: `cancelTimer` looks up the deadline by id and then uses the timer entry
        // without checking that it exists.
        timers_.emplace(std::make_pair(deadline, id), std::move(block));
        timerDeadlines_.emplace(id, deadline);
        ++changes_;
        wakeup_.notify_all();
        signalIdleWaitLocked();
    }
    return id;
}

bool RunLoop::cancelTimer(TimerId id) {
    // Declared outside the locked scope so the block is destroyed after unlocking. A timer that
    // has begun to fire has already left both maps, so cancelling it answers false.
    Block released;
    {
        std::lock_guard lock(mutex_);
        auto found = timerDeadlines_.find(id);
        if (found == timerDeadlines_.end()) return false;
        auto timer = timers_.find({found->second, id});
        released = std::move(timer->second);
        timers_.erase(timer);
        timerDeadlines_.erase(found);
    }
    return true;
}

void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        // A request recorded between runs would linger and end the next `run` before its first
        // turn.
        if (runDepth_ == 0) return;
        stopRequested_ = true;
        wakeup_.notify_all();
        signalIdleWaitLocked();
    }
}

void RunLoop::wake() {
    {
        std::lock_guard lock(mutex_);
        ++changes_;
        wakeup_.notify_all();
        signalIdleWaitLocked();
    }
}

void RunLoop::setIdleWait(IdleWait wait) {
    auto shared = wait ? std::make_shared<const IdleWait>(std::move(wait)) : nullptr;
    std::lock_guard lock(mutex_);
    if (shared && !idleWakeFd_) {
        idleWakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        // Without the descriptor the run keeps waiting on its own.
        if (!idleWakeFd_) return;
    }
    // The replaced wait lands in `shared`, which is destroyed after `lock`, hence outside the
    // mutex.
    shared.swap(idleWait_);
}

void RunLoop::signalIdleWaitLocked() {
    // Work the idle wait posts itself is seen when it returns.
    if (!inIdleWait_ || idleWakeSent_ || currentLoop == this) return;
    const uint64_t one = 1;
    // One successful write is enough until `waitIdleLocked` drains the descriptor; a failed one
    // leaves the flag clear, so the next signal tries again.
    idleWakeSent_ = ::write(idleWakeFd_.get(), &one, sizeof one) == sizeof one;
}

bool RunLoop::waitIdleLocked(std::unique_lock<std::mutex>& lock, double seconds) {
    // This reference keeps the function alive if `setIdleWait` replaces it during the unlocked
    // call. It is dropped before relocking because it may be the last one.
    auto wait = idleWait_;
    const int wakeFd = idleWakeFd_.get();
    inIdleWait_ = true;
    lock.unlock();
    const bool waited = (*wait)(seconds, wakeFd);
    wait.reset();
    lock.lock();
    inIdleWait_ = false;
    if (idleWakeSent_) {
        uint64_t count;
        (void)!::read(idleWakeFd_.get(), &count, sizeof count);
        idleWakeSent_ = false;
    }
    return waited;
}

bool RunLoop::isIdle() const {
    std::lock_guard lock(mutex_);
    // `turn` empties `blocks_` before running its batch, so an empty queue alone does not mean
    // idle while `turning_` is above zero.
    return turning_ == 0 && !hasDueWorkLocked(clock_.mediaTime());
}

std::uint64_t RunLoop::activity() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

bool RunLoop::hasDueWorkLocked(double now) const {
    return !blocks_.empty() || (!timers_.empty() && timers_.begin()->first.first <= now);
}

double RunLoop::waitSecondsLocked(double now) const {
    if (timers_.empty()) return maxWaitSlice;
    double wait = timers_.begin()->first.first - now;
    // A clock that moves without telling anyone has its timers polled.
    double limit = &clock_ == &Clock::system() || watch_ ? maxWaitSlice : 0.001;
    // With a watched clock, a deadline of 10.0 at time 7.5 waits 2.5 seconds, one at 7.0 waits 0,
    // and an infinite one waits a single slice before the caller looks again.
    return std::fmin(std::fmax(wait, 0.0), limit);
}

void RunLoop::run() {
    CurrentScope scope(this);
    std::unique_lock lock(mutex_);
    ++runDepth_;
    while (!stopRequested_) {
        double now = clock_.mediaTime();
        if (hasDueWorkLocked(now)) {
            turn(lock);
            continue;
        }
        const double seconds = waitSecondsLocked(now);
        // Read before `waitIdleLocked` releases the mutex: if the idle wait declines, work that
        // arrived meanwhile ends the wait below at once.
        std::uint64_t seen = changes_;
        // Only the outermost run: a nested one runs inside a block, which is not idle.
        if (idleWait_ && runDepth_ == 1 && waitIdleLocked(lock, seconds)) continue;
        wakeup_.wait_for(lock, std::chrono::duration<double>(seconds),
                         [&] { return stopRequested_ || changes_ != seen; });
    }
    --runDepth_;
    stopRequested_ = false;  // a stop ends the innermost run only
}

bool RunLoop::runTurn(double maxWaitSeconds) {
    CurrentScope scope(this);
    std::unique_lock lock(mutex_);
    double now = clock_.mediaTime();
    if (!hasDueWorkLocked(now) && maxWaitSeconds > 0) {
        double wait = std::fmin(waitSecondsLocked(now), std::fmin(maxWaitSeconds, maxWaitSlice));
        std::uint64_t seen = changes_;
        wakeup_.wait_for(lock, std::chrono::duration<double>(wait), [&] { return stopRequested_ || changes_ != seen; });
    }
    return turn(lock);
}

std::size_t RunLoop::runUntilIdle() {
    std::size_t turns = 0;
    while (runTurn(0)) ++turns;
    return turns;
}

bool RunLoop::turn(std::unique_lock<std::mutex>& lock) {
    std::deque<Block> batch;
    batch.swap(blocks_);
    // Ids only grow, so this bounds the timers armed before the turn. If it is 5, timers 1 to 4
    // may fire, while a zero-delay timer armed by a block gets 5 and waits for the next turn.
    TimerId timerLimit = nextTimer_;
    double now = clock_.mediaTime();
    bool ran = false;
    ++turning_;

    lock.unlock();
    std::size_t next = 0;
    while (next < batch.size() && !stopRequested_) {
        Block block = std::move(batch[next++]);
        block();
        ran = true;
    }
    lock.lock();
    if (next < batch.size()) {
        // Stopped part-way: what was not run goes back in front, in order.
        for (std::size_t i = batch.size(); i > next; --i) blocks_.push_front(std::move(batch[i - 1]));
        --turning_;
        return ran;
    }

    // The first entry is looked up afresh each time, since the block just run may have cancelled
    // or added timers.
    while (!stopRequested_ && !timers_.empty()) {
        auto first = timers_.begin();
        if (first->first.first > now || first->first.second >= timerLimit) break;
        Block block = std::move(first->second);
        timerDeadlines_.erase(first->first.second);
        timers_.erase(first);
        lock.unlock();
        block();
        // Releases the captures while the mutex is still free; their destructors may use this
        // loop.
        block = nullptr;
        ran = true;
        lock.lock();
    }
    --turning_;
    return ran;
}

void RunLoop::discardPending() {
    std::deque<Block> blocks;
    std::map<std::pair<double, TimerId>, Block> timers;
    {
        std::lock_guard lock(mutex_);
        blocks.swap(blocks_);
        timers.swap(timers_);
        timerDeadlines_.clear();
    }
}

std::size_t RunLoop::pendingBlocks() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

std::size_t RunLoop::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

}  // namespace bw
