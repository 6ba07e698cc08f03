// Memory of a process tree for benchmarks: the proportional set size of this process and of every
// process whose parent it is (a web view's web processes, for instance).
#pragma once

#include <glib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace bw::bench {

inline double pssMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    double kib = 0;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) kib = std::atof(line.c_str() + 4);
    }
    return kib / 1024;
}

inline double totalPssMiB() {
    double total = pssMiB(getpid());
    const std::string self = std::to_string(getpid());
    GDir* proc = g_dir_open("/proc", 0, nullptr);
    if (!proc) return total;
    while (const char* name = g_dir_read_name(proc)) {
        const pid_t pid = std::atoi(name);
        if (pid <= 0 || pid == getpid()) continue;
        std::ifstream stat("/proc/" + std::string(name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string stateField;
        pid_t parent = 0;
        rest >> stateField >> parent;
        if (std::to_string(parent) == self) total += pssMiB(pid);
    }
    g_dir_close(proc);
    return total;
}

// The most memory of the process tree, sampled on a thread of its own every `interval` until
// stopped, so that the reading (tens of milliseconds with many web processes) stays off the thread
// being measured.
class PeakMemorySampler {
public:
    explicit PeakMemorySampler(std::chrono::milliseconds interval = std::chrono::milliseconds(1000))
        : thread_([this, interval] {
              std::unique_lock lock(mutex_);
              while (!stopped_) {
                  lock.unlock();
                  const double now = totalPssMiB();
                  lock.lock();
                  peak_ = std::max(peak_, now);
                  wake_.wait_for(lock, interval, [this] { return stopped_; });
              }
          }) {}
    ~PeakMemorySampler() { stop(); }
    PeakMemorySampler(const PeakMemorySampler&) = delete;
    PeakMemorySampler& operator=(const PeakMemorySampler&) = delete;

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    double peakMiB() {
        std::lock_guard lock(mutex_);
        return peak_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    double peak_ = 0;
    std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace bw::bench
