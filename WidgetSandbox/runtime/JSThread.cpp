#include "WidgetSandbox/runtime/JSThread.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/ThreadName.h"

namespace bw {

struct JSThread::State {
    State(std::string name, QualityOfService qos, const Clock* clock)
        : name(std::move(name)), qos(qos), loop(clock) {}

    const std::string name;
    const QualityOfService qos;
    std::mutex lock;
    bool hasLoop = false;     // set once by the body; posts then go to `loop`
    bool finished = false;    // the body has ended; posts are released unrun
    std::vector<Block> early; // posted before the body had its loop
    bool stopped = false;     // on the thread only
    RunLoop loop;
};

namespace {

thread_local const void* currentState = nullptr;

}  // namespace

JSThread::JSThread(std::string name, QualityOfService qos, const Clock* clock, std::size_t stackBytes)
    : state_(std::make_shared<State>(std::move(name), qos, clock)) {
    struct Start {
        std::shared_ptr<State> state;
    };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto* start = new Start{state_};
    pthread_t thread;
    int error = pthread_create(
        &thread, &attributes,
        [](void* arg) -> void* {
            std::unique_ptr<Start> start(static_cast<Start*>(arg));
            body(std::move(start->state));
            return nullptr;
        },
        start);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        // Creation is not allowed to fail; without a thread no context can live, so end here.
        std::fprintf(stderr, "widget-sandbox: cannot start thread %s: %s\n", state_->name.c_str(), std::strerror(error));
        std::abort();
    }
}

void JSThread::body(std::shared_ptr<State> state) {
    currentState = state.get();
    setCurrentThreadName(state->name);

    std::vector<Block> early;
    {
        std::lock_guard lock(state->lock);
        state->hasLoop = true;
        early.swap(state->early);
    }
    for (Block& slot : early) {
        // A stop among the early blocks ends the thread there; what follows it never runs.
        if (state->stopped) break;
        Block block = std::move(slot);
        block();
    }
    early.clear();

    if (!state->stopped) state->loop.run();

    {
        std::lock_guard lock(state->lock);
        state->finished = true;
    }
    // Release what will never run, so that waiting callers learn it.
    state->loop.discardPending();
    currentState = nullptr;
}

void JSThread::post(State& state, Block block) {
    std::unique_lock lock(state.lock);
    if (state.finished) {
        lock.unlock();
        return;  // released here, unrun
    }
    if (state.hasLoop) {
        // Posted under the lock so that nothing slips in after the body has released its leftovers.
        state.loop.post(std::move(block));
    } else {
        state.early.push_back(std::move(block));
    }
}

const std::string& JSThread::name() const { return state_->name; }

QualityOfService JSThread::qos() const { return state_->qos; }

bool JSThread::isCurrent() const { return currentState == state_.get(); }

void JSThread::async(Block block) { post(*state_, std::move(block)); }

std::shared_ptr<JSThread::Scheduled> JSThread::after(double delaySeconds, Block block) {
    std::shared_ptr<Scheduled> scheduled(new Scheduled(state_));
    async([scheduled, delaySeconds, block = std::move(block)]() mutable {
        if (scheduled->cancelled_) return;
        auto owner = scheduled->owner_.lock();
        if (!owner) return;
        // The timer's block keeps the handle alive until it fires or is cancelled.
        scheduled->timer_ = owner->loop.addTimer(delaySeconds, [scheduled, block = std::move(block)] {
            scheduled->timer_ = 0;
            if (!scheduled->cancelled_) block();
        });
    });
    return scheduled;
}

void JSThread::Scheduled::cancel() {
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

void JSThread::stop() {
    State* state = state_.get();
    async([state] {
        state->stopped = true;
        state->loop.stop();
    });
}

}  // namespace bw
