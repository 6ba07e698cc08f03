// For benchmarks that need a display: without one, the program starts itself again on a virtual
// display of its own (through the tests' with-display script).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace bw::bench {

// Returns only when there is a display; false when the restart failed.
inline bool ensureDisplay(int argc, char** argv, const char* withDisplay) {
    if (std::getenv("DISPLAY")) return true;
    std::vector<char*> args{const_cast<char*>(withDisplay)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(withDisplay, args.data());
    return false;
}

// Web views on a virtual display: software GL, no DMA-BUF renderer, no accessibility bus. A value
// the caller's environment already sets is kept.
inline void useSoftwareWebViews() {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
}

}  // namespace bw::bench
