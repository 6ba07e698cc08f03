// The process-wide queue of main-thread work that must not hold the main thread for long. Items
// run on the main queue in slices; a slice ends after the first item that takes it past the budget,
// and the rest runs on a later turn of the main loop.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace bw {

class MainPacer final : public std::enable_shared_from_this<MainPacer> {
public:
    using Item = std::function<void()>;

    static constexpr double defaultBudget = 0.004;

    // Created on first use, on the process's main queue and clock.
    static MainPacer& shared();
    // A pacer of its own over `queue`; `clock` nullptr means the process-wide clock.
    static std::shared_ptr<MainPacer> make(std::shared_ptr<MainQueue> queue, const Clock* clock = nullptr);

    // Any thread; returns at once. Items run on the main queue in enqueueing order.
    void enqueue(Item item);
    // Runs one slice; called on the main queue by the pacer's own scheduling.
    void drain();

    double budget() const { return budget_; }

private:
    MainPacer(std::shared_ptr<MainQueue> queue, const Clock* clock) : mainQueue_(std::move(queue)), clock_(clock) {}
    const Clock& clock() const { return clock_ ? *clock_ : Clock::current(); }

    const double budget_ = defaultBudget;
    std::mutex lock_;
    std::deque<Item> queue_;  // pending items, in order
    bool scheduled_ = false;   // a drain is pending or in progress
    const std::shared_ptr<MainQueue> mainQueue_;
    const Clock* const clock_;
};

}  // namespace bw
