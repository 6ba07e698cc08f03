// GLib passes sources to the main thread under its own futex-based locks, which ThreadSanitizer
// does not see (GLib is not instrumented): without being told of such a hand-off it takes every
// block passed that way for a race. The poster calls `handOff` after everything it made for the
// source, the main thread `takeOver` before touching it; both do nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define BW_ANNOTATE_HAND_OFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BW_ANNOTATE_HAND_OFF 1
#endif
#endif
#ifdef BW_ANNOTATE_HAND_OFF
#include <sanitizer/tsan_interface.h>
#endif

namespace bw {

inline void handOff([[maybe_unused]] void* data) {
#ifdef BW_ANNOTATE_HAND_OFF
    __tsan_release(data);
#endif
}

inline void takeOver([[maybe_unused]] void* data) {
#ifdef BW_ANNOTATE_HAND_OFF
    __tsan_acquire(data);
#endif
}

}  // namespace bw
