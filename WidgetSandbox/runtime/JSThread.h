// The dedicated thread on which JavaScript contexts live. Other threads reach it by posting blocks,
// by waiting for a posted block's result, or by arming one-shot timers on it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/Clock.h"
#include "platform/LoopThread.h"
#include "platform/QualityOfService.h"

namespace bw {

class JSThread final {
public:
    using Block = LoopThread::Block;
    // Thrown by `sync` when the thread has stopped before running the block.
    using Stopped = LoopThread::Stopped;
    // The handle of one timer armed by `after`; `cancel()` from any thread.
    using Scheduled = LoopThread::Scheduled;

    static constexpr std::size_t stackSize = 0x800000;
    // The JavaScript stack given to contexts on a JSThread; below `stackSize` so the engine's own
    // limit trips before the native stack runs out.
    static constexpr std::size_t jsStackLimit = 0x600000;
    // Threads that run boxed engines: some engine paths recurse in native code with almost no box
    // stack per level, and need this much before the engine's own limit turns them into RangeErrors.
    static constexpr std::size_t boxedStackSize = 16 * 1024 * 1024;

    // Starts the thread (`stackSize` unless given; `boxedStackSize` for boxed engines) before
    // returning. The whole name is kept; the kernel shows at most its first 15 bytes. `qos` is
    // recorded only. Timers read `clock` (nullptr: the system clock).
    JSThread(std::string name, QualityOfService qos = QualityOfService::userInitiated, const Clock* clock = nullptr,
             std::size_t stackBytes = stackSize)
        : thread_(std::move(name), qos, clock, stackBytes) {}
    // Releasing the object neither stops nor harms the thread: the thread keeps its own state.
    // Owners call `stop()` when done.
    ~JSThread() = default;
    JSThread(const JSThread&) = delete;
    JSThread& operator=(const JSThread&) = delete;

    const std::string& name() const { return thread_.name(); }
    QualityOfService qos() const { return thread_.qos(); }
    bool isCurrent() const { return thread_.isCurrent(); }

    // Blocks posted from one thread run in posting order, one at a time. After `stop()` blocks are
    // accepted but never run; they are released unrun.
    void async(Block block) { thread_.async(std::move(block)); }

    // Runs `body` on the thread and answers its result; inline when called on the thread itself.
    // Throws `Stopped` instead of hanging when the thread has stopped. Never sync into a JSThread
    // that may be waiting on the caller.
    template <typename F>
    std::invoke_result_t<F&> sync(F&& body) {
        return thread_.sync(std::forward<F>(body));
    }

    // Runs `block` once on the thread after `delaySeconds` (negative and NaN: at once) unless cancelled.
    std::shared_ptr<Scheduled> after(double delaySeconds, Block block) {
        return thread_.after(delaySeconds, std::move(block));
    }

    // Asks the thread to end after the blocks posted before it; returns at once.
    void stop() { thread_.stop(); }

private:
    LoopThread thread_;
};

}  // namespace bw
