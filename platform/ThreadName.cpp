#include "platform/ThreadName.h"

#include <pthread.h>

namespace bw {

std::string kernelThreadName(std::string_view name) {
    constexpr std::size_t limit = 15;
    if (name.size() <= limit) return std::string(name);
    std::size_t cut = limit;
    // Back off continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

void setCurrentThreadName(std::string_view name) {
    pthread_setname_np(pthread_self(), kernelThreadName(name).c_str());
}

}  // namespace bw
