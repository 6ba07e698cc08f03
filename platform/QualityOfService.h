// Scheduling classes that owners ask for. Linux threads have no such classes: the value is kept and
// reported but does not change scheduling.
#pragma once

namespace bw {

enum class QualityOfService : int {
    userInteractive = 0x21,
    userInitiated = 0x19,
    utility = 0x11,
    background = 0x09,
    defaultClass = -1,
};

}  // namespace bw
