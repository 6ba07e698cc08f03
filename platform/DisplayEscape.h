// Text from outside (a service's standard error, a widget's diagnostics) made safe to show on one
// line: what a terminal or a text view acts on rather than shows is written out as an escape. C0
// controls but tab, DEL and bytes that are not UTF-8 as "\xHH"; C1 controls, bidirectional marks,
// embeddings, overrides and isolates, and the line and paragraph separators as "\uHHHH".
#pragma once

#include <string>
#include <string_view>

namespace bw {

// Escapes byte by byte, so a character split between two reads is still seen whole.
class DisplayEscaper {
public:
    void put(unsigned char byte, std::string& out);
    // An unfinished character is no character: its bytes are written as escapes.
    void flush(std::string& out);

private:
    bool fitsSecond(unsigned char byte) const;
    void finish(std::string& out);

    unsigned char pending_[4]{};
    int have_ = 0;
    int need_ = 0;
};

std::string escapedForDisplay(std::string_view text);

}  // namespace bw
