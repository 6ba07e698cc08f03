/*
 * Runs one detached thread that sleeps in epoll_wait and calls the callback registered for each
 * ready descriptor. An event carries only the token that watch() gave out, so a late one finds no
 * entry instead of a dangling pointer. `mutex_` guards the table and `running_`, by which
 * unwatch() waits out a callback in progress; each entry's own lock orders arming against removal.
 */
#include "ipc/IoReactor.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstdlib>

#include "platform/ThreadName.h"

namespace bw::ipc {

IoReactor& IoReactor::shared() {
    // Never deleted, since the detached thread uses it until the process ends.
    static IoReactor* reactor = new IoReactor();
    return *reactor;
}

IoReactor::IoReactor() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    // Without its reactor the IPC layer cannot work at all.
    if (!epoll_) std::abort();
    std::thread thread([this] { run(); });
    threadId_ = thread.get_id();
    thread.detach();
}

uint64_t IoReactor::watch(int fd, Callback onReady, Readiness readiness) {
    std::lock_guard lock(mutex_);
    uint64_t token = nextToken_++;
    epoll_event ev{};
    ev.events = readiness == Readiness::readable ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
    ev.data.u64 = token;
    // The lock is held until the entry is stored, so an event that fires at once makes run() wait
    // rather than miss the token.
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    auto entry = std::make_shared<Entry>();
    entry->fd = fd;
    entry->onReady = std::move(onReady);
    entry->events = ev.events;
    entries_.emplace(token, std::move(entry));
    return token;
}

void IoReactor::setArmed(uint64_t token, bool armed) {
    if (token == 0) return;
    std::shared_ptr<Entry> found;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(token);
        if (it == entries_.end()) return;
        found = it->second;
    }
    Entry& entry = *found;
    std::lock_guard arm(entry.armMutex);
    // After removal the owner may close the descriptor and its number may be reused, so epoll must
    // not be touched for it.
    if (entry.removed || entry.armed == armed) return;
    // Removed from the set rather than left with no events, which would still report a hang-up.
    epoll_event ev{};
    ev.events = entry.events;
    ev.data.u64 = token;
    if (::epoll_ctl(epoll_.get(), armed ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, entry.fd, &ev) == 0) entry.armed = armed;
}

void IoReactor::unwatch(uint64_t token) {
    if (token == 0) return;
    std::unique_lock lock(mutex_);
    auto it = entries_.find(token);
    if (it != entries_.end()) {
        Entry& entry = *it->second;
        {
            std::lock_guard arm(entry.armMutex);
            entry.removed = true;
            if (entry.armed) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, entry.fd, nullptr);
        }
        entries_.erase(it);
    }
    // On the reactor thread `running_` may be this very token, and the wait would never end.
    if (isCurrent()) return;
    idle_.wait(lock, [&] { return running_ != token; });
}

void IoReactor::run() {
    setCurrentThreadName("bw.ipc.io");
    epoll_event events[64];
    for (;;) {
        int n = ::epoll_wait(epoll_.get(), events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        for (int i = 0; i < n; ++i) {
            uint64_t token = events[i].data.u64;
            std::shared_ptr<Entry> entry;
            {
                std::lock_guard lock(mutex_);
                auto it = entries_.find(token);
                if (it == entries_.end()) continue;
                entry = it->second;
                // Set under the same lock as the lookup: unwatch() either erases the entry first
                // or sees it running and waits.
                running_ = token;
            }
            // Called without the lock, so the callback may itself watch or unwatch; `entry` keeps
            // it alive if it is erased meanwhile.
            entry->onReady();
            {
                std::lock_guard lock(mutex_);
                running_ = 0;
            }
            idle_.notify_all();
        }
    }
}

}  // namespace bw::ipc
