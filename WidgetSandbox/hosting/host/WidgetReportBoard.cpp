/*
 * Collects diagnostics in a working record on the executor and copies it whole, under a lock, for
 * readers on other threads. Changes go out through `publish`, which calls the executor's notice at
 * once and merges those for the main thread. Console lines meet `admitLog` on the engine's thread
 * first and `log` on the executor after, so their drop count is atomic and joins the record at the
 * next publish. `begin` stores the notices without a check or lock of their own, so it has to come
 * before any other use.
 */
#include "WidgetSandbox/hosting/host/WidgetReportBoard.h"

#include "platform/DisplayEscape.h"
#include "platform/MainQueue.h"
#include "platform/ThreadCheck.h"

namespace bw {

std::shared_ptr<WidgetReportBoard> WidgetReportBoard::make(std::shared_ptr<WidgetExecutor> executor) {
    return std::make_shared<WidgetReportBoard>(Token{}, std::move(executor));
}

WidgetReportBoard::WidgetReportBoard(Token, std::shared_ptr<WidgetExecutor> executor)
    : executor_(std::move(executor)) {}

void WidgetReportBoard::checkOnExecutor() const {
    checkThat([&] { return executor_->isCurrent(); }, "WidgetReportBoard", "its host's executor");
}

void WidgetReportBoard::begin(std::string prewarmed, Notice onExecutor, Notice onMain) {
    state_.prewarmed = std::move(prewarmed);
    onExecutor_ = std::move(onExecutor);
    onMain_ = std::move(onMain);
    std::lock_guard lock(publishLock_);
    published_ = state_;
}

WidgetDiagnostics& WidgetReportBoard::state() {
    checkOnExecutor();
    return state_;
}

void WidgetReportBoard::publish() {
    checkOnExecutor();
    state_.droppedLogs = droppedLogs_.load();
    if (onExecutor_) onExecutor_(state_);
    bool wasScheduled;
    {
        std::lock_guard lock(publishLock_);
        published_ = state_;
        wasScheduled = changeScheduled_;
        changeScheduled_ = true;
    }
    // The notice already waiting reads `published_` when it runs, so three publishes before the
    // main thread's turn give one call, with the third record.
    if (wasScheduled) return;
    MainQueue::shared()->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        WidgetDiagnostics copy;
        {
            std::lock_guard lock(self->publishLock_);
            // Cleared under the same lock as the copy: a publish before this point is in the copy,
            // and one after it schedules its own notice.
            self->changeScheduled_ = false;
            copy = self->published_;
        }
        if (self->onMain_) self->onMain_(copy);
    });
}

void WidgetReportBoard::diag(const std::string& code, const std::string& detail) {
    checkOnExecutor();
    auto& entry = state_.diags[code];
    // Details often quote the widget's own text: escaped, each stays one line wherever it is printed.
    if (entry.details.size() < WidgetDiagnostics::maxDetails) entry.details.push_back(escapedForDisplay(detail));
    // Counts past `maxDetails` too, so the count can exceed the details kept.
    ++entry.count;
    publish();
}

bool WidgetReportBoard::isUncaught(const std::string& level, const std::string& text) {
    return level == "error" && text.rfind("Uncaught ", 0) == 0;
}

bool WidgetReportBoard::log(const std::string& level, const std::string& text) {
    checkOnExecutor();
    if (closed_) return false;
    if (state_.logs.size() < WidgetDiagnostics::maxLogs)
        state_.logs.push_back({level, text});
    else
        ++droppedLogs_;
    const bool uncaught = isUncaught(level, text);
    if (uncaught) {
        state_.lastError = text;
        tasksAtError_ = state_.stats.tasks;
    }
    // Lines that arrive together share one publish.
    if (!logsPublishQueued_) {
        logsPublishQueued_ = true;
        executor_->async([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->logsPublishQueued_ = false;
            self->publish();
        });
    }
    return uncaught;
}

void WidgetReportBoard::setStats(const SandboxStats& stats) {
    checkOnExecutor();
    state_.stats = stats;
    // An error noted at task 5 stays while the count is 6 (5 + 1 < 6 fails) and is cleared at 7.
    if (state_.lastError && tasksAtError_ + 1 < stats.tasks) state_.lastError.reset();
    publish();
}

void WidgetReportBoard::close() {
    checkOnExecutor();
    closed_ = true;
    state_.logs.clear();
    publish();
}

bool WidgetReportBoard::admitLog(const std::string& level, const std::string& text) {
    // The intake count never goes back down, and uncaught errors use it up as well, so the
    // allowance covers the board's whole life.
    if (logIntake_.fetch_add(1) < int64_t(WidgetDiagnostics::maxLogs) || isUncaught(level, text)) return true;
    // `fetch_add` returns the total before this drop, so totals of 0 and 1024 each post a publish
    // and those between only count.
    if (droppedLogs_.fetch_add(1) % 1024 == 0)
        executor_->async([weak = weak_from_this()] {
            if (auto self = weak.lock(); self && !self->closed_) self->publish();
        });
    return false;
}

WidgetDiagnostics WidgetReportBoard::published() const {
    std::lock_guard lock(publishLock_);
    return published_;
}

}  // namespace bw
