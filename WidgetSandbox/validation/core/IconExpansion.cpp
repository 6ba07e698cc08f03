/*
 * Finds "icon:" by jumping from colon to colon with memchr and testing the four bytes before each
 * one, so a run without a colon costs a single scan.
 */
#include "WidgetSandbox/validation/core/IconExpansion.h"

#include <cstring>

namespace bw {

bool IconExpansion::mentionsIcon(std::string_view bytes) {
    if (bytes.size() < 5) return false;
    const char* base = bytes.data();
    // Starting at 4 keeps colon - 4 from going below 0.
    size_t at = 4;
    while (at < bytes.size()) {
        const void* hit = std::memchr(base + at, ':', bytes.size() - at);
        if (!hit) return false;
        size_t colon = static_cast<const char*>(hit) - base;
        const char* p = base + colon - 4;
        if ((p[0] | 0x20) == 'i' && (p[1] | 0x20) == 'c' && (p[2] | 0x20) == 'o' && (p[3] | 0x20) == 'n')
            return true;
        at = colon + 1;
    }
    return false;
}

}  // namespace bw
