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
// marks, embeddings, overrides and isolates, and the line and paragraph separators.
bool actsOnDisplay(uint32_t c) {
    return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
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
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
            appendHex(out, byte);
        else
            out += char(byte);
        return;
    }
    need_ = byte >= 0xc2 && byte <= 0xdf ? 2 : byte >= 0xe0 && byte <= 0xef ? 3 : byte >= 0xf0 && byte <= 0xf4 ? 4 : 0;
    if (!need_) {
        appendHex(out, byte);  // a stray continuation or a byte UTF-8 never uses (raw C1 among them)
        return;
    }
    pending_[0] = byte;
    have_ = 1;
}

void DisplayEscaper::flush(std::string& out) {
    for (int i = 0; i < have_; ++i) appendHex(out, pending_[i]);
    have_ = need_ = 0;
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
    if (actsOnDisplay(c)) {
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
        out += escaped;
    } else {
        out.append(reinterpret_cast<const char*>(pending_), size_t(have_));
    }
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
