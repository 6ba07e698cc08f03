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

namespace bw::ipc {

namespace {

void appendHex(std::string& out, unsigned char byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
}

// Code points a terminal or a text view acts on rather than shows: C1 controls, the bidirectional
// marks, embeddings, overrides and isolates, and the line and paragraph separators; and those it
// shows as nothing at all (zero-width spaces, word joiners, invisible operators, deprecated format
// controls, tags), which would hide what a line holds.
bool actsOnDisplay(uint32_t c) {
    return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || c == 0x00ad || c == 0x180e || c == 0x200b ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x206a && c <= 0x206f) || c == 0xfeff ||
           (c >= 0xe0000 && c <= 0xe007f);
}

// The columns a blank takes (0: not a blank): spaces, tabs at their widest, Unicode spaces and the
// fillers that show as blanks.
int blankColumns(uint32_t c) {
    if (c == '\t') return 8;
    if (c == 0x3000 || c == 0x3164 || c == 0x115f) return 2;
    return c == ' ' || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x202f || c == 0x205f ||
                   c == 0x1160 || c == 0xffa0
               ? 1
               : 0;
}

// Shown as nothing, yet kept (joiners, variation selectors, combining marks): they neither end
// a run of blanks nor count in it.
bool zeroWidth(uint32_t c) {
    return c == 0x200c || c == 0x200d || c == 0x034f || (c >= 0x0300 && c <= 0x036f) || (c >= 0x1ab0 && c <= 0x1aff) ||
           (c >= 0x1dc0 && c <= 0x1dff) || (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe00 && c <= 0xfe0f) ||
           (c >= 0xfe20 && c <= 0xfe2f) || (c >= 0xe0100 && c <= 0xe01ef);
}

// Blank columns a run may take as they are: past them a service's text could reach the start of a
// terminal row it did not begin (where it would pass for another line), so the rest are escaped.
constexpr int maxBlankRun = 16;

void appendCodePoint(std::string& out, uint32_t c) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, c > 0xffff ? "\\U%08x" : "\\u%04x", unsigned(c));
    out += escaped;
}

// Escapes byte by byte, so a character split between two reads is still seen whole.
struct Escaper {
    unsigned char pending[4]{};
    int have = 0;
    int need = 0;
    int run = 0;  // blank columns since the last character that shows

    void put(unsigned char byte, std::string& out) {
        if (have) {
            if ((byte & 0xc0) == 0x80 && fitsSecond(byte)) {
                pending[have++] = byte;
                if (have == need) finish(out);
                return;
            }
            flush(out);
        }
        if (byte < 0x80) {
            if (int columns = blankColumns(byte)) {
                if (blank(columns))
                    out += char(byte);
                else
                    appendHex(out, byte);
            } else {
                if (byte < 0x20 || byte == 0x7f)
                    appendHex(out, byte);
                else
                    out += char(byte);
                run = 0;
            }
            return;
        }
        need = byte >= 0xc2 && byte <= 0xdf ? 2 : byte >= 0xe0 && byte <= 0xef ? 3 : byte >= 0xf0 && byte <= 0xf4 ? 4 : 0;
        if (!need) {
            appendHex(out, byte);  // a stray continuation or a byte UTF-8 never uses (raw C1 among them)
            run = 0;
            return;
        }
        pending[0] = byte;
        have = 1;
    }
    // An unfinished character is no character. Also where a line ends: its run ends with it.
    void flush(std::string& out) {
        for (int i = 0; i < have; ++i) appendHex(out, pending[i]);
        have = need = 0;
        run = 0;
    }

private:
    // Counts a blank into the run; true while the run may show it as it is.
    bool blank(int columns) {
        run += columns;
        return run <= maxBlankRun;
    }
    // Overlong forms, surrogates and code points past U+10FFFF show in the second byte.
    bool fitsSecond(unsigned char byte) const {
        if (have != 1) return true;
        switch (pending[0]) {
        case 0xe0: return byte >= 0xa0;
        case 0xed: return byte <= 0x9f;
        case 0xf0: return byte >= 0x90;
        case 0xf4: return byte <= 0x8f;
        default: return true;
        }
    }
    void finish(std::string& out) {
        uint32_t c = pending[0] & (0x7f >> need);
        for (int i = 1; i < have; ++i) c = (c << 6) | (pending[i] & 0x3f);
        const bool asIs = actsOnDisplay(c) ? false : blankColumns(c) ? blank(blankColumns(c)) : true;
        if (asIs)
            out.append(reinterpret_cast<const char*>(pending), size_t(have));
        else
            appendCodePoint(out, c);
        if (!blankColumns(c) && !zeroWidth(c)) run = 0;
        have = need = 0;
    }
};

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
    Escaper escaper;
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
    std::fprintf(stderr, "[%.*s] %.*s\n", int(service.size()), service.data(), int(line.size()), line.data());
}

std::string escapeServiceLogText(std::string_view text) {
    std::string out;
    Escaper escaper;
    for (char c : text) escaper.put(static_cast<unsigned char>(c), out);
    escaper.flush(out);
    return out;
}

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
