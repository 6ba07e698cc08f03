// The module's block copy and fill: single memory.copy and memory.fill instructions, which the translation
// runs as the host's memmove and memset instead of the libc's byte loops. Defined here, they replace the
// libc's versions for its own callers too. Only this file is built with bulk memory: in a file that touches
// errno, the feature would turn errno into thread-local storage.
#include <string.h>

void* memcpy(void* restrict to, const void* restrict from, size_t n) {
    return __builtin_memcpy(to, from, n);
}

void* memmove(void* to, const void* from, size_t n) {
    return __builtin_memmove(to, from, n);
}

void* memset(void* to, int value, size_t n) {
    return __builtin_memset(to, value, n);
}
