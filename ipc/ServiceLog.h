// A launched service's standard error, read off the reactor thread and handed, line by line and
// with the service's name, to the client's log: its last words (a sanitizer report, a box fault
// line) outlive it. What one process may say is bounded (past it the pipe is closed, so a chatty
// service costs the client nothing more), and every control character, format character, line
// separator, invisible or unassigned code point arrives escaped, as do the blanks of a run past its
// 16th column (so no padding carries a line's text to the start of a terminal row) and the marks of
// the launcher's own lines (so no text, wherever a terminal wraps it, reads as one of them). Lines
// reach the sink on a thread of the log's own
// through a bounded queue: a log nobody reads (a full standard error) stalls nothing else, and
// what does not fit is dropped and counted.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace bw::ipc {

// Receives each line (without its newline), on the log's thread.
using ServiceLogSink = std::function<void(std::string_view service, std::string_view line)>;

// The name the launcher's own lines come under, which no bundle may take as its identifier.
inline constexpr std::string_view launcherLogName = "bw-launcher";

// Standard error, as "[service] line"; the launcher's own lines as "⟪bw-launcher⟫ line". Their
// marks are escaped in every service's text and cannot be in an identifier (ASCII only), so no
// row a terminal shows of a service's line can pass for the launcher's, whatever its name.
void writeServiceLogLine(std::string_view service, std::string_view line);

struct ServiceLogLimits {
    // Read, newline or not, and logged (escapes included): past either the pipe is closed.
    size_t bytesPerProcess = 64 * 1024;
    size_t bytesPerLine = 1024;
};

// Reads `pipe` (its other end the service's standard error) until it ends or the process has said
// all it may.
void collectServiceLog(UniqueFd pipe, std::string service, ServiceLogSink sink, ServiceLogLimits limits = {});

// Queues one line under the name `service` for `sink` (empty: standard error),
// escaped like the service's own.
void postServiceLogLine(const ServiceLogSink& sink, std::string_view service, std::string_view line);

// `text` with what a terminal would act on or show as nothing escaped (platform/DisplayEscape.h):
// controls, bytes that are not UTF-8, format characters, line and paragraph separators,
// default-ignorable and unassigned code points, the launcher's marks, and the blanks (spaces, tabs as
// 8 columns, symbols drawn blank) of a run past its 16th column; joiners, variation selectors and
// combining marks neither end such a run nor count in it.
std::string escapeServiceLogText(std::string_view text);

}  // namespace bw::ipc
