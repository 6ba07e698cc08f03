// A launched service's standard error, read off the reactor thread and handed, line by line and
// with the service's name, to the client's log: its last words (a sanitizer report, a box fault
// line) outlive it. What one process may say is bounded, and control characters arrive escaped.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace bw::ipc {

// Receives each line (without its newline), on a utility queue.
using ServiceLogSink = std::function<void(std::string_view service, std::string_view line)>;

// Standard error, as "[service] line".
void writeServiceLogLine(std::string_view service, std::string_view line);

struct ServiceLogLimits {
    size_t bytesPerProcess = 64 * 1024;
    size_t bytesPerLine = 1024;
};

// Reads `pipe` (its other end the service's standard error) until it ends.
void collectServiceLog(UniqueFd pipe, std::string service, ServiceLogSink sink, ServiceLogLimits limits = {});

}  // namespace bw::ipc
