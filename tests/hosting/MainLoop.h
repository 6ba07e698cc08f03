// Turns the GLib default main context from a test's main thread.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace bw::test {

// Iterates until `done` holds; false when it still does not after `bound` (10 s: a hang).
inline bool runMainUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Dispatches whatever is ready now, without waiting.
inline void runMainPending() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace bw::test
