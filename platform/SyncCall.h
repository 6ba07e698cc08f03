// Posting a block and waiting for its result, for the queues and threads that offer `sync`.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace bw::detail {

template <typename R>
struct SyncSlot {
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;

    void finish() {
        std::lock_guard lock(mutex);
        finished = true;
        done.notify_all();
    }

    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<Stored> value;
    std::exception_ptr error;
};

// Hands `post` a block that runs `body`, then waits until the block has run or been released unrun.
// Answers the body's result, rethrows its exception, or calls `dropped()` (which must throw) when
// the block was released without running: the waiter learns it instead of hanging.
template <typename R, typename F, typename Post, typename Dropped>
R syncCall(F& body, Post&& post, Dropped&& dropped) {
    auto slot = std::make_shared<SyncSlot<R>>();
    // Shared by every copy of the block; the last release marks the slot finished.
    std::shared_ptr<void> release(nullptr, [slot](void*) { slot->finish(); });
    post([slot, release, &body] {
        try {
            if constexpr (std::is_void_v<R>) {
                body();
                slot->value.emplace(true);
            } else {
                slot->value.emplace(body());
            }
        } catch (...) {
            slot->error = std::current_exception();
        }
        slot->finish();
    });
    release.reset();
    std::unique_lock lock(slot->mutex);
    slot->done.wait(lock, [&] { return slot->finished; });
    if (slot->error) std::rethrow_exception(slot->error);
    if (!slot->value) dropped();
    if constexpr (!std::is_void_v<R>) return std::move(*slot->value);
}

}  // namespace bw::detail
