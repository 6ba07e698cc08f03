// The process's main queue: strict FIFO blocks and one-shot timers on the main thread, never run
// inline. Processes without GTK use `RunLoopMainQueue`, driven by the main thread; processes that
// run GTK install an adapter over the GLib default main context before first use.
#pragma once

#include <functional>
#include <memory>

#include "platform/Clock.h"
#include "platform/RunLoop.h"

namespace bw {

class MainQueue {
public:
    using Block = std::function<void()>;

    virtual ~MainQueue() = default;

    virtual void async(Block block) = 0;
    // A one-shot timer on the main loop; negative and NaN delays count as 0. A zero delay still
    // lets the loop finish its current turn first.
    virtual void asyncAfter(double delaySeconds, Block block) = 0;
    // Whether the calling thread is the one that runs this queue's work.
    virtual bool isCurrent() const = 0;

    // The process's main queue; a `RunLoopMainQueue` unless another was installed first.
    static std::shared_ptr<MainQueue> shared();
    static void setShared(std::shared_ptr<MainQueue> queue);
};

// True on the thread the process started with.
bool isMainThread();

class RunLoopMainQueue final : public MainQueue {
public:
    explicit RunLoopMainQueue(const Clock* clock = nullptr) : loop_(clock) {}

    void async(Block block) override { loop_.post(std::move(block)); }
    void asyncAfter(double delaySeconds, Block block) override {
        loop_.addTimer(delaySeconds, std::move(block));
    }
    bool isCurrent() const override { return loop_.isCurrent() || isMainThread(); }

    // The main thread drives the loop: `run()` until `stop()`, or turn by turn.
    RunLoop& loop() { return loop_; }
    void run() { loop_.run(); }
    void stop() { loop_.stop(); }

private:
    RunLoop loop_;
};

}  // namespace bw
