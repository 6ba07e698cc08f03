#include "platform/LoopThread.h"

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/ThreadName.h"

namespace bw {

struct LoopThread::State {
    State(std::string name, QualityOfService qos, const Clock* clock)
        : name(std::move(name)), qos(qos), clock(clock ? *clock : Clock::system()), loop(clock) {}

    const std::string name;
    const QualityOfService qos;
    const Clock& clock;
    std::mutex lock;
    bool finished = false;       // the loop has ended; posts are released unrun
    bool stopRequested = false;  // counted among the stopping threads
    RunLoop loop;
};

namespace {

thread_local const void* currentState = nullptr;

// Threads asked to stop that have not ended yet. A stopped thread is usually still releasing what
// its owner handed back (a script context, say); at exit the process gives them a moment to finish,
// so nothing is left half freed. Never freed: threads may end during static destruction.
struct StoppingThreads {
    std::mutex lock;
    std::condition_variable ended;
    int64_t count = 0;
};

StoppingThreads& stoppingThreads() {
    static auto* threads = new StoppingThreads;
    return *threads;
}

struct WaitForStoppingThreadsAtExit {
    ~WaitForStoppingThreadsAtExit() {
        auto& threads = stoppingThreads();
        std::unique_lock lock(threads.lock);
        // Bounded: a thread stuck in a script never ends.
        threads.ended.wait_for(lock, std::chrono::seconds(2), [&] { return threads.count == 0; });
    }
};

// Called under the thread's own lock, once per thread.
void countStopping() {
    static WaitForStoppingThreadsAtExit waitAtExit;
    auto& threads = stoppingThreads();
    std::lock_guard lock(threads.lock);
    ++threads.count;
}

}  // namespace

LoopThread::LoopThread(std::string name, QualityOfService qos, const Clock* clock, std::size_t stackBytes)
    : state_(std::make_shared<State>(std::move(name), qos, clock)) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    // The body owns a reference to the state, so the thread may outlive this object.
    auto* start = new std::shared_ptr<State>(state_);
    int error = pthread_create(
        &thread_, &attributes,
        [](void* arg) -> void* {
            std::unique_ptr<std::shared_ptr<State>> start(static_cast<std::shared_ptr<State>*>(arg));
            body(std::move(*start));
            return nullptr;
        },
        start);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "bw: cannot start thread %s: %s\n", state_->name.c_str(), std::strerror(error));
        std::abort();
    }
}

LoopThread::~LoopThread() {
    if (!joined_) pthread_detach(thread_);
}

void LoopThread::body(std::shared_ptr<State> state) {
    currentState = state.get();
    setCurrentThreadName(state->name);
    state->loop.run();
    {
        std::lock_guard lock(state->lock);
        state->finished = true;
    }
    // Release what will never run, so that waiting callers learn it.
    state->loop.discardPending();
    currentState = nullptr;
    bool counted;
    {
        std::lock_guard lock(state->lock);
        counted = state->stopRequested;
    }
    if (counted) {
        auto& threads = stoppingThreads();
        std::lock_guard lock(threads.lock);
        --threads.count;
        threads.ended.notify_all();
    }
}

void LoopThread::post(State& state, Block block) {
    std::unique_lock lock(state.lock);
    if (state.finished) {
        lock.unlock();
        return;  // released here, unrun
    }
    // Posted under the lock so that nothing slips in after the body has released its leftovers.
    state.loop.post(std::move(block));
}

const std::string& LoopThread::name() const { return state_->name; }

QualityOfService LoopThread::qos() const { return state_->qos; }

bool LoopThread::isCurrent() const { return currentState == state_.get(); }

void LoopThread::async(Block block) { post(*state_, std::move(block)); }

std::shared_ptr<LoopThread::Scheduled> LoopThread::after(double delaySeconds, Block block) {
    std::shared_ptr<Scheduled> scheduled(new Scheduled(state_));
    // Measured from now, so that a busy thread or a hand-driven clock moving before the arming runs
    // does not push the deadline back.
    const double deadline = state_->clock.mediaTime() + (delaySeconds >= 0 ? delaySeconds : 0);
    async([scheduled, deadline, block = std::move(block)]() mutable {
        if (scheduled->cancelled_) return;
        auto owner = scheduled->owner_.lock();
        if (!owner) return;
        // The timer's block keeps the handle alive until it fires or is cancelled. Armed late, it
        // still keeps its place by its deadline among the others.
        scheduled->timer_ = owner->loop.addTimerAt(deadline, [scheduled, block = std::move(block)] {
            scheduled->timer_ = 0;
            if (!scheduled->cancelled_) block();
        });
    });
    return scheduled;
}

void LoopThread::setIdleWait(RunLoop::IdleWait wait) { state_->loop.setIdleWait(std::move(wait)); }

void LoopThread::Scheduled::cancel() {
    cancelled_ = true;
    auto owner = owner_.lock();
    if (!owner) return;
    if (currentState == owner.get()) {
        if (timer_) owner->loop.cancelTimer(std::exchange(timer_, 0));
        return;
    }
    post(*owner, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->timer_) return;
        auto owner = self->owner_.lock();
        if (owner) owner->loop.cancelTimer(std::exchange(self->timer_, 0));
    });
}

void LoopThread::stop() {
    State* state = state_.get();
    {
        std::lock_guard lock(state->lock);
        if (!state->finished && !state->stopRequested) countStopping();
        state->stopRequested = true;
    }
    async([state] { state->loop.stop(); });
}

void LoopThread::join() {
    pthread_join(thread_, nullptr);
    joined_ = true;
}

}  // namespace bw
