// Linux keeps at most 15 bytes of a thread's name; owners keep the whole name themselves.
#pragma once

#include <string>
#include <string_view>

namespace bw {

// The name as the kernel will show it: at most 15 bytes, never ending inside a UTF-8 sequence.
std::string kernelThreadName(std::string_view name);
// Names the calling thread (shortened as above); failures are ignored, a name is only a debugging aid.
void setCurrentThreadName(std::string_view name);

}  // namespace bw
