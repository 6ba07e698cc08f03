// The one thread of the IPC layer: it waits on every connection socket and every launched
// service's pidfd of the process (epoll) and reads frames as they arrive. Delivery to owners
// happens on their connections' serial queues, never here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/UniqueFd.h"

namespace bw::ipc {

class IoReactor {
public:
    using Callback = std::function<void()>;

    // Created on first use, never destroyed.
    static IoReactor& shared();

    enum class Readiness { readable, writable };
    // Calls `onReady` on the reactor thread while `fd` is readable (or writable) or hung up
    // (level-triggered: the callback must read or write, or unwatch). One descriptor takes one
    // watch; watch a duplicate to wait for both. Answers 0 on failure.
    uint64_t watch(int fd, Callback onReady, Readiness readiness = Readiness::readable);
    // Token 0 is ignored. After it returns the callback is not running (unless unwatch was called from it) and will
    // not run again.
    void unwatch(uint64_t token);
    // Stops (false) or restarts (true) waiting on a watched descriptor, for a while another thread
    // reads it itself; the watch stays. Unknown tokens are ignored.
    void setArmed(uint64_t token, bool armed);
    bool isCurrent() const { return std::this_thread::get_id() == threadId_; }

private:
    IoReactor();
    void run();

    struct Entry {
        int fd = -1;
        Callback onReady;
        uint32_t events = 0;
        // Arming takes only its own entry's lock, so connections handing reading back and forth do
        // not wait for each other; removal takes it too.
        std::mutex armMutex;
        bool armed = true;
        bool removed = false;
    };

    UniqueFd epoll_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::unordered_map<uint64_t, std::shared_ptr<Entry>> entries_;
    uint64_t nextToken_ = 1;
    uint64_t running_ = 0;
    std::thread::id threadId_;
};

}  // namespace bw::ipc
