// Suites that need a display include this: without one, the test binary runs itself again under
// a virtual X server (xvfb-run -a) before any test starts, so CI needs no display of its own.
#pragma once

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bw::test {

inline bool reexecUnderDisplay() {
    if (std::getenv("DISPLAY") || std::getenv("BW_UNDER_XVFB")) return false;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return false;
    std::vector<std::string> args{"xvfb-run", "-a", std::string(self, size_t(length))};
    bool first = true;
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        if (!first) args.push_back(all.substr(start, end - start));
        first = false;
        start = end + 1;
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    setenv("BW_UNDER_XVFB", "1", 1);
    execvp("xvfb-run", argv.data());
    return false;  // no xvfb-run: the tests skip for want of a display
}

inline const bool reexecuted = reexecUnderDisplay();

// GTK on the test's main thread, once; false without a display.
inline bool gtkReady() {
    static const bool ready = gtk_init_check(nullptr, nullptr);
    return ready;
}

}  // namespace bw::test
