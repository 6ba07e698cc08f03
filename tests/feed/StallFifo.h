// A fifo standing in for the kernel's memory stall file: watches made while it exists read their
// pressure events from it, and `stall` sends one.
#pragma once

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "WidgetSandbox/hosting/feed/FeedMainLoop.h"
#include "platform/ProcessSettings.h"

namespace bw::test {

class StallFifo {
public:
    StallFifo() {
        char pattern[] = "/tmp/bw-stall-XXXXXX";
        if (mkdtemp(pattern)) dir_ = pattern;
        path_ = dir_ + "/memory";
        made_ = !dir_.empty() && mkfifo(path_.c_str(), 0600) == 0;
        settings_.emplace(MemoryPressureWatch::Settings{{path_, "", POLLIN, false}});
    }
    ~StallFifo() {
        if (writer_ >= 0) close(writer_);
        settings_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    StallFifo(const StallFifo&) = delete;
    StallFifo& operator=(const StallFifo&) = delete;

    bool made() const { return made_; }
    // One event, for the watch that has the fifo open; false when none has.
    bool stall() {
        if (writer_ < 0) writer_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer_ >= 0 && write(writer_, "s", 1) == 1;
    }

private:
    std::string dir_;
    std::string path_;
    bool made_ = false;
    int writer_ = -1;
    std::optional<SettingsScope<MemoryPressureWatch::Settings>> settings_;
};

// Turns the default main context until `done` holds; false after `seconds`.
inline bool iterateUntil(const std::function<bool()>& done, double seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

}  // namespace bw::test
