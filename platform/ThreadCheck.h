// Debug-build checks that a class is used only where it is bound: on one serial queue, loop thread
// or the main thread. A failed check names the class and where it is bound on standard error and
// ends the process; release builds (NDEBUG) compile the checks away, arguments included.
//
//     checkOn(*queue_, "Connection");      // on the connection's delivery queue
//     checkOnMainThread("RendererWebView");
//     ThreadChecker checker_;  ...  checker_.check("EnginePool");
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/MainQueue.h"

namespace bw {

#ifdef NDEBUG
inline constexpr bool threadChecksEnabled = false;
#else
inline constexpr bool threadChecksEnabled = true;
#endif

// "thread check failed: <owner> used off <where> (on thread <name of the calling thread>)", then abort.
[[noreturn]] void threadCheckFailed(const char* owner, const char* where);

// For a bound place that only answers whether the caller is there.
template <typename IsCurrent>
inline void checkThat(IsCurrent&& isCurrent, const char* owner, const char* where) {
    if constexpr (threadChecksEnabled) {
        if (!isCurrent()) threadCheckFailed(owner, where);
    }
}

// On a serial queue, loop thread or JavaScript thread: anything with `isCurrent()` and `name()`.
template <typename Place>
inline void checkOn(const Place& place, const char* owner) {
    if constexpr (threadChecksEnabled) {
        if (!place.isCurrent()) threadCheckFailed(owner, std::string(place.name()).c_str());
    }
}
inline void checkOnMainThread(const char* owner) { checkThat([] { return isMainThread(); }, owner, "the main thread"); }

// Binds to the first thread that checks, like a class that may be made anywhere but then lives on
// one thread. `detach` lets the next check bind again (for a hand-over between threads).
class ThreadChecker {
public:
    void check(const char* owner) {
        if constexpr (threadChecksEnabled) {
            const std::thread::id self = std::this_thread::get_id();
            std::thread::id expected{};
            if (!bound_.compare_exchange_strong(expected, self) && expected != self)
                threadCheckFailed(owner, "the thread it is bound to");
        }
    }
    void detach() { bound_.store(std::thread::id{}); }

private:
    std::atomic<std::thread::id> bound_{};
};

}  // namespace bw
