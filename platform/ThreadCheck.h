// Debug-build checks that a class is used only where it is bound: on one serial queue, loop thread
// or the main thread. A failed check names the class and where it is bound on standard error and
// ends the process; release builds (NDEBUG) compile the checks away, arguments included, unless
// BW_THREAD_CHECKS is defined (the ThreadSanitizer tree, which runs the threaded suites optimised).
//
//     checkOn(*queue_, "Connection");      // on the connection's delivery queue
//     checkOnMainThread("RendererWebView");
#pragma once

#include <string>

#include "platform/MainQueue.h"

namespace bw {

#if defined(NDEBUG) && !defined(BW_THREAD_CHECKS)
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

}  // namespace bw
