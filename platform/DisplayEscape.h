// Text from outside (a service's standard error, a widget's diagnostics) made safe to show on one
// line: what a terminal or a text view acts on, or shows as nothing, is written out as an escape.
// C0 controls, DEL and bytes that are not UTF-8 as "\xHH"; every other control, format character
// (bidirectional marks and isolates, zero-width spaces, tags...), line and paragraph separator,
// default-ignorable and unassigned code point as "\uHHHH" (or "\UHHHHHHHH"), as are the marks of a
// log's own lines; and the blanks of a run past its 16th column, so that padding cannot carry the
// text to the start of a terminal row it did not begin. Everything is decided from the Unicode
// properties (ICU), not from lists.
#pragma once

#include <string>
#include <string_view>

namespace bw {

// What a code point is to the escaper.
enum class DisplayRole {
    shows,      // a glyph: ends a run of blanks
    blank,      // white space or a symbol drawn blank: counts in a run, escaped past its bound
    zeroWidth,  // a combining or enclosing mark (variation selectors among them) or a joiner:
                // kept, neither ends a run nor counts in it
    escaped,    // always written as an escape, which shows and so ends a run
};

struct DisplayClass {
    DisplayRole role = DisplayRole::shows;
    int columns = 0;  // on a terminal, as it is (0 for an escaped code point)
    bool operator==(const DisplayClass&) const = default;
};

DisplayClass displayClassOf(char32_t c);

// Opens and closes the name on a log's own lines (the service launcher's). Escaped wherever else
// they appear, so that no quoted text, wherever a terminal wraps it, can carry them.
inline constexpr std::string_view ownLineMarkOpen = "\u27ea";   // ⟪
inline constexpr std::string_view ownLineMarkClose = "\u27eb";  // ⟫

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
