#include "platform/DisplayEscape.h"

#include <cstdint>
#include <cstdio>

namespace bw {

namespace {

void appendHex(std::string& out, unsigned char byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
}

// Code points a terminal or a text view acts on rather than shows: C1 controls, the bidirectional
// marks, embeddings, overrides and isolates, and the line and paragraph separators; and those it
// shows as nothing at all (zero-width spaces, word joiners, invisible operators, deprecated format
// controls, tags), which would hide what a line holds.
bool actsOnDisplay(uint32_t c) {
    return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || c == 0x00ad || c == 0x180e || c == 0x200b ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x206a && c <= 0x206f) || c == 0xfeff ||
           (c >= 0xe0000 && c <= 0xe007f);
}

// The columns a blank takes (0: not a blank): spaces, tabs at their widest, Unicode spaces and the
// fillers that show as blanks.
int blankColumns(uint32_t c) {
    if (c == '\t') return 8;
    if (c == 0x3000 || c == 0x3164 || c == 0x115f) return 2;
    return c == ' ' || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x202f || c == 0x205f ||
                   c == 0x1160 || c == 0xffa0
               ? 1
               : 0;
}

// Shown as nothing, yet kept (joiners, variation selectors, combining marks): they neither end
// a run of blanks nor count in it.
bool zeroWidth(uint32_t c) {
    return c == 0x200c || c == 0x200d || c == 0x034f || (c >= 0x0300 && c <= 0x036f) || (c >= 0x1ab0 && c <= 0x1aff) ||
           (c >= 0x1dc0 && c <= 0x1dff) || (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe00 && c <= 0xfe0f) ||
           (c >= 0xfe20 && c <= 0xfe2f) || (c >= 0xe0100 && c <= 0xe01ef);
}

// Blank columns a run may take as they are: past them a text could reach the start of a terminal
// row it did not begin (where it would pass for another line), so the rest are escaped.
constexpr int maxBlankRun = 16;

void appendCodePoint(std::string& out, uint32_t c) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, c > 0xffff ? "\\U%08x" : "\\u%04x", unsigned(c));
    out += escaped;
}

}  // namespace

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
        if (int columns = blankColumns(byte)) {
            if (blank(columns))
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
    const int columns = blankColumns(c);
    const bool asIs = actsOnDisplay(c) ? false : columns ? blank(columns) : true;
    if (asIs)
        out.append(reinterpret_cast<const char*>(pending_), size_t(have_));
    else
        appendCodePoint(out, c);
    if (!columns && !zeroWidth(c)) run_ = 0;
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
