// A widget's diagnostics record: the working copy its host's executor updates, the copy handed to
// other threads, the console lines with their budget, and the publishing of changes.
//
// Threads: the record and everything that changes it belong to the host's executor (checked in
// debug builds); `begin` runs on the constructing thread before the host is shared. `published`
// may be read from any thread, `admitLog` runs on the engine's thread, and the change notice goes to
// the main thread (at most one waits there at a time; it carries the latest record).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "WidgetSandbox/hosting/host/WidgetDiagnostics.h"
#include "WidgetSandbox/hosting/host/WidgetExecutor.h"

namespace bw {

class WidgetReportBoard final : public std::enable_shared_from_this<WidgetReportBoard> {
    struct Token {};

public:
    using Notice = std::function<void(const WidgetDiagnostics&)>;

    static std::shared_ptr<WidgetReportBoard> make(std::shared_ptr<WidgetExecutor> executor);
    WidgetReportBoard(Token, std::shared_ptr<WidgetExecutor> executor);

    // Constructing thread: the parts that came ready-made, and the notices for every publish (on
    // the executor) and for changes (on the main thread).
    void begin(std::string prewarmed, Notice onExecutor, Notice onMain);

    // Executor.
    WidgetDiagnostics& state();
    void publish();
    void diag(const std::string& code, const std::string& detail);
    // Keeps a console line the route let in (or counts it when the list is full) and publishes
    // lines that arrive together once. True for an uncaught error, which becomes `lastError`.
    bool log(const std::string& level, const std::string& text);
    // New statistics; an error more than a task old stops being the last one.
    void setStats(const SandboxStats& stats);
    // The host is gone for the application: console lines are dropped and the record published.
    void close();

    // Engine's thread. A widget logging in a loop would otherwise queue lines without end: once as
    // many lines as the list keeps have been let in, the rest are only counted (and now and then
    // published). Uncaught errors always pass.
    bool admitLog(const std::string& level, const std::string& text);

    // Any thread.
    WidgetDiagnostics published() const;

    static bool isUncaught(const std::string& level, const std::string& text);

private:
    void checkOnExecutor() const;

    const std::shared_ptr<WidgetExecutor> executor_;
    Notice onExecutor_;
    Notice onMain_;

    // Executor only.
    WidgetDiagnostics state_;
    bool closed_ = false;
    bool logsPublishQueued_ = false;
    int64_t tasksAtError_ = 0;

    mutable std::mutex publishLock_;
    WidgetDiagnostics published_;
    bool changeScheduled_ = false;
    // Console lines let onto the report route, and those dropped at the door or past the full list.
    std::atomic<int64_t> logIntake_{0};
    std::atomic<int64_t> droppedLogs_{0};
};

}  // namespace bw
