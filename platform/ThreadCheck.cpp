/*
 * Reports which thread broke a check, then aborts the process.
 */
#include "platform/ThreadCheck.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace bw {

void threadCheckFailed(const char* owner, const char* where) {
    // Linux limits thread names to 16 bytes, terminator included.
    char name[16] = "?";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::fprintf(stderr, "thread check failed: %s used off %s (on thread \"%s\")\n", owner, where, name);
    std::fflush(stderr);
    std::abort();
}

}  // namespace bw
