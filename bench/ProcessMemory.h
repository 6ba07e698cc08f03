// Memory of a process tree for benchmarks: the proportional set size of this process and of every
// process whose parent it is (a web view's web processes, for instance).
#pragma once

#include <glib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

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

}  // namespace bw::bench
