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

}  // namespace bw::bench
