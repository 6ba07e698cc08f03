#include "ipc/ServiceLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "ipc/IoReactor.h"
#include "platform/SerialQueue.h"

namespace bw::ipc {

namespace {

struct Collector {
    std::mutex mutex;
    UniqueFd pipe;
    uint64_t token = 0;
    std::string service;
    ServiceLogSink sink;
    ServiceLogLimits limits;
    std::string line;
    size_t logged = 0;
    bool truncated = false;  // the current line was cut
    bool full = false;       // the process said all it may

    // Escapes what a terminal would act on; cuts the line at its bound.
    void take(char c, std::vector<std::string>& out) {
        if (c == '\n') {
            finishLine(out);
            return;
        }
        if (full || truncated) return;
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            line += escaped;
        } else if (byte == 0x7f) {
            line += "\\x7f";
        } else {
            line += c;
        }
        if (line.size() >= limits.bytesPerLine) truncated = true;
    }
    void finishLine(std::vector<std::string>& out) {
        if (full) return;
        if (truncated) line += " …";
        truncated = false;
        logged += line.size() + 1;
        out.push_back(std::move(line));
        line.clear();
        if (logged >= limits.bytesPerProcess) {
            out.emplace_back("… (the rest of this process's output is dropped)");
            full = true;
        }
    }
};

void deliver(const std::shared_ptr<Collector>& collector, std::vector<std::string> lines) {
    if (lines.empty()) return;
    SerialQueue::global(QualityOfService::utility).async([collector, lines = std::move(lines)] {
        for (const auto& line : lines) collector->sink(collector->service, line);
    });
}

}  // namespace

void writeServiceLogLine(std::string_view service, std::string_view line) {
    std::fprintf(stderr, "[%.*s] %.*s\n", int(service.size()), service.data(), int(line.size()), line.data());
}

void collectServiceLog(UniqueFd pipe, std::string service, ServiceLogSink sink, ServiceLogLimits limits) {
    auto collector = std::make_shared<Collector>();
    ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
    collector->pipe = std::move(pipe);
    collector->service = std::move(service);
    collector->sink = sink ? std::move(sink) : ServiceLogSink(writeServiceLogLine);
    collector->limits = limits;
    std::lock_guard guard(collector->mutex);
    // Reads never block the reactor; writing the lines happens on a queue, so a slow log cannot
    // stall every connection.
    collector->token = IoReactor::shared().watch(collector->pipe.get(), [collector] {
        std::lock_guard guard(collector->mutex);
        if (!collector->pipe) return;
        std::vector<std::string> lines;
        char buffer[16384];
        ssize_t n = ::read(collector->pipe.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        for (ssize_t i = 0; i < n; ++i) collector->take(buffer[i], lines);
        if (n <= 0) {
            if (!collector->line.empty()) collector->finishLine(lines);
            IoReactor::shared().unwatch(collector->token);
            collector->pipe.reset();
        }
        deliver(collector, std::move(lines));
    });
}

}  // namespace bw::ipc
