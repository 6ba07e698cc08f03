#include "ipc/ServiceLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/IoReactor.h"
#include "platform/DisplayEscape.h"

namespace bw::ipc {

namespace {

// The one thread that hands lines to sinks. Its queue is bounded: a sink that blocks (standard
// error a pipe nobody reads) holds up this thread alone, and lines past the bound are counted.
class LogThread {
public:
    static LogThread& shared() {
        static LogThread* thread = [] {
            auto* made = new LogThread;  // never destroyed: services may log while the process exits
            std::thread([made] { made->run(); }).detach();
            return made;
        }();
        return *thread;
    }

    void post(const std::shared_ptr<const ServiceLogSink>& sink, std::string_view service,
              std::vector<std::string> lines) {
        std::lock_guard lock(mutex_);
        for (auto& line : lines) {
            if (bytes_ + line.size() > maxBytes) {
                ++dropped_;
                continue;
            }
            if (dropped_) {
                push(sink, service, "… (" + std::to_string(dropped_) + " lines dropped: the log did not keep up)");
                dropped_ = 0;
            }
            push(sink, service, std::move(line));
        }
        changed_.notify_one();
    }

private:
    static constexpr size_t maxBytes = size_t(1) << 20;
    struct Entry {
        std::shared_ptr<const ServiceLogSink> sink;
        std::string service;
        std::string line;
    };

    void push(const std::shared_ptr<const ServiceLogSink>& sink, std::string_view service, std::string line) {
        bytes_ += line.size();
        entries_.push_back({sink, std::string(service), std::move(line)});
    }

    void run() {
        for (;;) {
            Entry entry;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !entries_.empty(); });
                entry = std::move(entries_.front());
                entries_.pop_front();
                bytes_ -= entry.line.size();
            }
            (*entry.sink)(entry.service, entry.line);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> entries_;
    size_t bytes_ = 0;
    size_t dropped_ = 0;
};

std::shared_ptr<const ServiceLogSink> sinkOrStandardError(ServiceLogSink sink) {
    return std::make_shared<const ServiceLogSink>(sink ? std::move(sink) : ServiceLogSink(writeServiceLogLine));
}

struct Collector {
    std::mutex mutex;
    UniqueFd pipe;
    uint64_t token = 0;
    std::string service;
    std::shared_ptr<const ServiceLogSink> sink;
    ServiceLogLimits limits;
    std::string line;
    DisplayEscaper escaper;
    size_t read = 0;      // every byte, those of cut lines too
    size_t lineRead = 0;  // the current line's
    size_t logged = 0;
    bool truncated = false;  // the current line was cut
    bool full = false;       // the process said all it may

    // Escapes what a terminal would act on; cuts the line at its bound. Output that never ends a
    // line costs a read all the same: every byte counts toward the process's bound.
    void take(char c, std::vector<std::string>& out) {
        if (full) return;
        ++read;
        if (c == '\n') {
            finishLine(out);
        } else {
            ++lineRead;
            if (!truncated) {
                escaper.put(static_cast<unsigned char>(c), line);
                if (line.size() >= limits.bytesPerLine) {
                    escaper.flush(line);
                    truncated = true;
                }
            }
        }
        if (read >= limits.bytesPerProcess && !full) {
            // The line the bound cut is logged as any cut line.
            if (lineRead) {
                truncated = true;
                finishLine(out);
            }
            stop(out);
        }
    }
    void finishLine(std::vector<std::string>& out) {
        if (full) return;
        escaper.flush(line);
        if (truncated) line += " …";
        truncated = false;
        lineRead = 0;
        logged += line.size() + 1;
        out.push_back(std::move(line));
        line.clear();
        if (logged >= limits.bytesPerProcess) stop(out);
    }
    void stop(std::vector<std::string>& out) {
        if (full) return;
        out.emplace_back("… (the rest of this process's output is dropped)");
        full = true;
    }
};

}  // namespace

void writeServiceLogLine(std::string_view service, std::string_view line) {
    std::string text;
    if (service == launcherLogName)
        text.append(ownLineMarkOpen).append(service).append(ownLineMarkClose);
    else
        text.append("[").append(service).append("]");
    text.append(" ").append(line).append("\n");
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string escapeServiceLogText(std::string_view text) { return escapedForDisplay(text); }

void postServiceLogLine(const ServiceLogSink& sink, std::string_view service, std::string_view line) {
    std::vector<std::string> lines;
    lines.push_back(escapeServiceLogText(line));
    LogThread::shared().post(sinkOrStandardError(sink), service, std::move(lines));
}

void collectServiceLog(UniqueFd pipe, std::string service, ServiceLogSink sink, ServiceLogLimits limits) {
    auto collector = std::make_shared<Collector>();
    ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
    collector->pipe = std::move(pipe);
    collector->service = std::move(service);
    collector->sink = sinkOrStandardError(std::move(sink));
    collector->limits = limits;
    std::lock_guard guard(collector->mutex);
    // Reads never block the reactor; the lines go to the log's own thread.
    collector->token = IoReactor::shared().watch(collector->pipe.get(), [collector] {
        std::lock_guard guard(collector->mutex);
        if (!collector->pipe) return;
        std::vector<std::string> lines;
        char buffer[16384];
        ssize_t n = ::read(collector->pipe.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        for (ssize_t i = 0; i < n && !collector->full; ++i) collector->take(buffer[i], lines);
        if (n <= 0 && collector->lineRead) collector->finishLine(lines);
        // Past its bound the process's output is not read at all: its writes fail (EPIPE; the
        // launch ignores SIGPIPE) instead of costing the client a read and a wakeup each.
        if (n <= 0 || collector->full) {
            IoReactor::shared().unwatch(collector->token);
            collector->pipe.reset();
        }
        if (!lines.empty()) LogThread::shared().post(collector->sink, collector->service, std::move(lines));
    });
}

}  // namespace bw::ipc
