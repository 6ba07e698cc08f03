// Text from outside (a service's standard error, a widget's diagnostics) made safe to show on one
// line: what a terminal or a text view acts on rather than shows is written out as an escape. C0
// controls, DEL and bytes that are not UTF-8 as "\xHH"; C1 controls, bidirectional marks, embeddings,
// overrides and isolates, the line and paragraph separators and the invisible format characters as
// "\uHHHH" (or "\UHHHHHHHH"); and the blanks of a run past its 16th column, so that padding cannot
// carry the text to the start of a terminal row it did not begin.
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
    // Counts a blank into the run; true while the run may show it as it is.
    bool blank(int columns);
    bool fitsSecond(unsigned char byte) const;
    void finish(std::string& out);

    unsigned char pending_[4]{};
    int have_ = 0;
    int need_ = 0;
    int run_ = 0;  // blank columns since the last character that shows
};

std::string escapedForDisplay(std::string_view text);

}  // namespace bw
