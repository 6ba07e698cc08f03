/*
 * Measures, cuts, repairs and converts text by reading it one scalar at a time through `decode`,
 * which reports a bad subpart as `invalid` and still moves at least one byte forward. Scalars
 * written back as UTF-8 go through `appendUTF8`, where values that cannot be encoded become
 * U+FFFD. The grapheme functions hand their text to ICU through `walkClusters`; those over UTF-8
 * repair it first when needed, so that the byte offsets found fit the string being cut. The only
 * state kept between calls is each thread's cached break iterator.
 */
#include "platform/Text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace bw {
namespace {

constexpr char32_t replacement = 0xFFFD;
// One past the last code point, so no decoded scalar can equal it; it still passes a `>= 0x10000`
// test and has to be excluded there.
constexpr char32_t invalid = invalidScalar;

std::size_t decode(const unsigned char* p, std::size_t n, char32_t& scalar,
                   LoneSurrogates surrogates = LoneSurrogates::invalid) {
    return detail::decodeUTF8(p, n, scalar, surrogates);
}

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// One break iterator per thread: creating one loads rules and costs far more than a use.
icu::BreakIterator* characterBreaks() {
    // The initializer runs once per thread: a failed creation is cached as null and not tried
    // again, and `walkClusters` aborts on it.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return iterator.get();
}

// Walks the cluster ends of `utext`, at most `limit` of them, calling `onEnd` with each end's offset
// in the text's own units; answers how many it passed.
template <typename OnEnd>
std::size_t walkClusters(UText* utext, std::size_t limit, OnEnd&& onEnd) {
    icu::BreakIterator* breaks = characterBreaks();
    if (!breaks) std::abort();  // ICU without its break rules is a broken installation
    UErrorCode status = U_ZERO_ERROR;
    breaks->setText(utext, status);
    if (U_FAILURE(status)) std::abort();
    std::size_t clusters = 0;
    while (clusters < limit) {
        // After `setText` the iterator stands at the beginning, so the first value is the end of
        // the first cluster, not 0.
        int32_t at = breaks->next();
        if (at == icu::BreakIterator::DONE) break;
        onEnd(static_cast<std::size_t>(at));
        ++clusters;
    }
    // Leave the cached iterator on an empty text so that it never points at freed text.
    UText* empty = utext_openUTF8(nullptr, "", 0, &status);
    breaks->setText(empty, status);
    utext_close(empty);
    return clusters;
}

// The same over valid UTF-8; `end` is the byte offset where the last cluster passed ends.
std::size_t walkClusters(std::string_view text, std::size_t limit, std::size_t& end) {
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) std::abort();
    end = 0;
    std::size_t clusters = walkClusters(utext, limit, [&](std::size_t at) { end = at; });
    utext_close(utext);
    return clusters;
}

}  // namespace

void appendUTF8(std::string& out, char32_t c) {
    if (c == invalid || c > 0x10FFFF || isSurrogate(c)) c = replacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Each trailing byte carries six bits of the scalar: 0x20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isValidUTF8(std::string_view bytes) {
    const unsigned char* p = bytesOf(bytes);
    std::size_t n = bytes.size(), i = 0;
    while (i < n) {
        i += asciiPrefixLength(bytes.substr(i));
        // Text that ends in ASCII stops here, since `decode` reads its first byte without looking
        // at `n`.
        if (i >= n) break;
        char32_t c;
        std::size_t taken = decode(p + i, n - i, c);
        if (c == invalid) return false;
        i += taken;
    }
    return true;
}

std::string repairedUTF8(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    const unsigned char* p = bytesOf(bytes);
    std::size_t n = bytes.size(), i = 0;
    while (i < n) {
        char32_t c;
        i += decode(p + i, n - i, c);
        appendUTF8(out, c);
    }
    return out;
}

std::size_t utf16Length(std::string_view text) {
    const unsigned char* p = bytesOf(text);
    std::size_t n = text.size(), i = 0, units = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            ++units;
            continue;
        }
        char32_t c;
        i += decode(p + i, n - i, c);
        // `invalid` lies above 0x10000 but stands for U+FFFD, which is one unit; real scalars from
        // there up take a surrogate pair.
        units += c >= 0x10000 && c != invalid ? 2 : 1;
    }
    return units;
}

std::string utf16Slice(std::string_view text, std::size_t start, std::size_t length) {
    // Saturates instead of wrapping: with the default length and a start of 5, the plain sum would
    // come out as 4.
    std::size_t end = length > std::u16string::npos - start ? std::u16string::npos : start + length;
    const unsigned char* p = bytesOf(text);
    std::size_t n = text.size(), i = 0, unit = 0;
    std::string out;
    while (i < n && unit < end) {
        char32_t c;
        std::size_t taken = p[i] < 0x80 ? (c = p[i], 1) : decode(p + i, n - i, c);
        std::size_t width = c >= 0x10000 && c != invalid ? 2 : 1;
        // Keep the scalar only when all of its units fall inside the slice.
        if (unit >= start && unit + width <= end) {
            if (c == invalid) {
                appendUTF8(out, c);
            } else {
                out.append(text.substr(i, taken));
            }
        }
        // Units advance for skipped scalars too. In "a", U+1F600, "b" the pair covers units 1 and
        // 2, so a slice from 2 of length 2 gives just "b".
        unit += width;
        i += taken;
    }
    return out;
}

std::u16string toUTF16(std::string_view text, LoneSurrogates surrogates) {
    std::u16string out;
    out.reserve(text.size());
    const unsigned char* p = bytesOf(text);
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        char32_t c;
        i += decode(p + i, n - i, c, surrogates);
        // Has to come before the pair split: 0x110000 would pass the next test and give 0xDC00 as
        // its high half.
        if (c == invalid) c = replacement;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string fromUTF16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra `++i` then skips the
            // low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = replacement;
        }
        appendUTF8(out, c);
    }
    return out;
}

std::size_t graphemeCount(std::string_view text) {
    // The recursion goes one level deep at most, since `repairedUTF8` returns valid text.
    if (!isValidUTF8(text)) return graphemeCount(repairedUTF8(text));
    std::size_t end;
    return walkClusters(text, std::string_view::npos, end);
}

std::string graphemePrefix(std::string_view text, std::size_t limit) {
    // A cluster is at least one byte, so a short text has no more than `limit` of them.
    if (text.size() <= limit) return repairedUTF8(text);
    // `end` will be a byte offset into the text that was walked, so the cut has to be made on the
    // repaired copy too.
    if (!isValidUTF8(text)) return graphemePrefix(repairedUTF8(text), limit);
    std::size_t end;
    walkClusters(text, limit, end);
    return std::string(text.substr(0, end));
}

std::vector<std::size_t> graphemeBoundaries(std::u16string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUChars(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) std::abort();
    // The walk reports only where clusters end, so the first start is put in by hand.
    std::vector<std::size_t> bounds{0};
    walkClusters(utext, std::u16string_view::npos, [&](std::size_t at) { bounds.push_back(at); });
    utext_close(utext);
    // For empty text 0 already equals the size, so the result stays {0}.
    if (bounds.back() != text.size()) bounds.push_back(text.size());
    return bounds;
}

std::string firstNonEmptyLine(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        // An empty line has `end == start`: in "\n\nab" the search begins at 0, 1 and then 2,
        // which gives "ab".
        if (end > start) return std::string(text.substr(start, end - start));
        start = end + 1;
    }
    return {};
}

}  // namespace bw
