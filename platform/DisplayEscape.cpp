#include "platform/DisplayEscape.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace bw {

namespace {

// By hand rather than by snprintf: a hostile text may be all escapes, and each costs the reader.
void appendHexDigits(std::string& out, uint32_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

void appendHex(std::string& out, unsigned char byte) {
    out += "\\x";
    appendHexDigits(out, byte, 2);
}

void appendCodePoint(std::string& out, uint32_t c) {
    out += c > 0xffff ? "\\U" : "\\u";
    appendHexDigits(out, c, c > 0xffff ? 8 : 4);
}

// Graphic characters whose glyph is blank by definition, which no property tells apart from
// other symbols: the braille cell without dots and the musical null notehead.
bool drawnBlank(char32_t c) { return c == 0x2800 || c == 0x1d159; }

int columnsOf(char32_t c) {
    const auto width = u_getIntPropertyValue(UChar32(c), UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

// Blank columns a run may take as they are: past them a text could reach the start of a terminal
// row it did not begin (where it would pass for another line), so the rest are escaped.
constexpr int maxBlankRun = 16;

}  // namespace

DisplayClass displayClassOf(char32_t c) {
    if (c == '\t') return {DisplayRole::blank, 8};  // at its widest
    if (c == 0x27ea || c == 0x27eb) return {DisplayRole::escaped, 0};  // ownLineMarkOpen, ownLineMarkClose
    const auto cp = UChar32(c);
    // Joiners are format characters, but emoji sequences and Indic scripts need them.
    if (u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) return {DisplayRole::zeroWidth, 0};
    switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
    case U_UNASSIGNED:  // a newer terminal may draw it as anything, blank included
        return {DisplayRole::escaped, 0};
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
        return {DisplayRole::zeroWidth, 0};
    case U_SPACE_SEPARATOR:
        return {DisplayRole::blank, columnsOf(c)};
    default:
        break;
    }
    // Shown as nothing where not understood (Hangul fillers among them).
    if (u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return {DisplayRole::escaped, 0};
    return {drawnBlank(c) ? DisplayRole::blank : DisplayRole::shows, columnsOf(c)};
}

void DisplayEscaper::put(unsigned char byte, std::string& out) {
    if (have_) {
        if ((byte & 0xc0) == 0x80 && fitsSecond(byte)) {
            pending_[have_++] = byte;
            if (have_ == need_) finish(out);
            return;
        }
        flush(out);
    }
    if (byte < 0x80) {
        if (byte == ' ' || byte == '\t') {
            if (blank(byte == ' ' ? 1 : 8))
                out += char(byte);
            else
                appendHex(out, byte);
        } else {
            if (byte < 0x20 || byte == 0x7f)
                appendHex(out, byte);
            else
                out += char(byte);
            run_ = 0;
        }
        return;
    }
    need_ = byte >= 0xc2 && byte <= 0xdf ? 2 : byte >= 0xe0 && byte <= 0xef ? 3 : byte >= 0xf0 && byte <= 0xf4 ? 4 : 0;
    if (!need_) {
        appendHex(out, byte);  // a stray continuation or a byte UTF-8 never uses (raw C1 among them)
        run_ = 0;
        return;
    }
    pending_[0] = byte;
    have_ = 1;
}

void DisplayEscaper::flush(std::string& out) {
    for (int i = 0; i < have_; ++i) appendHex(out, pending_[i]);
    have_ = need_ = 0;
    run_ = 0;
}

bool DisplayEscaper::blank(int columns) {
    run_ += columns;
    return run_ <= maxBlankRun;
}

// Overlong forms, surrogates and code points past U+10FFFF show in the second byte.
bool DisplayEscaper::fitsSecond(unsigned char byte) const {
    if (have_ != 1) return true;
    switch (pending_[0]) {
    case 0xe0: return byte >= 0xa0;
    case 0xed: return byte <= 0x9f;
    case 0xf0: return byte >= 0x90;
    case 0xf4: return byte <= 0x8f;
    default: return true;
    }
}

void DisplayEscaper::finish(std::string& out) {
    uint32_t c = pending_[0] & (0x7f >> need_);
    for (int i = 1; i < have_; ++i) c = (c << 6) | (pending_[i] & 0x3f);
    const DisplayClass kind = displayClassOf(c);
    const bool asIs = kind.role == DisplayRole::blank ? blank(kind.columns) : kind.role != DisplayRole::escaped;
    if (asIs)
        out.append(reinterpret_cast<const char*>(pending_), size_t(have_));
    else
        appendCodePoint(out, c);
    if (kind.role == DisplayRole::shows || kind.role == DisplayRole::escaped) run_ = 0;
    have_ = need_ = 0;
}

std::string escapedForDisplay(std::string_view text) {
    std::string out;
    DisplayEscaper escaper;
    for (char c : text) escaper.put(static_cast<unsigned char>(c), out);
    escaper.flush(out);
    return out;
}

}  // namespace bw
