/*
 * Decides which URL values may pass: a same-document fragment free of delimiters, or a data image
 * of an accepted media type whose pixel count fits the budget. A value is normalized, its media
 * type read, and its image header sniffed through DataBytes, which decodes only as much of the
 * body as the sniffers ask for. DataBytes keeps one window of decoded bytes, so readers must call
 * ensure for a range before reading it. The latest image verdict is cached behind a lock shared by
 * all callers.
 */
#include "WidgetSandbox/validation/URLPolicy.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "WidgetSandbox/validation/core/JavaScriptSpace.h"
#include "platform/Text.h"

namespace bw::URLPolicy {

namespace {

// Grows by one for each window decoded directly and for each streaming decoder created, across all
// DataBytes objects.
std::atomic<size_t> decodes{0};

bool isBase64Space(uint32_t u) { return u == 0x09 || u == 0x0A || u == 0x0C || u == 0x0D || u == 0x20; }

int base64Value(uint32_t u) {
    if (u >= 'A' && u <= 'Z') return int(u - 'A');
    if (u >= 'a' && u <= 'z') return int(u - 'a' + 26);
    if (u >= '0' && u <= '9') return int(u - '0' + 52);
    if (u == '+') return 62;
    if (u == '/') return 63;
    return -1;
}

int hexValue(uint32_t u) {
    if (u >= '0' && u <= '9') return int(u - '0');
    if (u >= 'a' && u <= 'f') return int(u - 'a' + 10);
    if (u >= 'A' && u <= 'F') return int(u - 'A' + 10);
    return -1;
}

// One base64 walk over units of either width; padding optional, "=" only at the end.
template <typename Units>
std::optional<std::vector<uint8_t>> decodeBase64Units(const Units& units) {
    std::vector<uint8_t> out;
    out.reserve(units.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    size_t chars = 0;
    size_t pads = 0;
    for (auto raw : units) {
        uint32_t u = static_cast<uint32_t>(raw);
        if (u >= 128) return std::nullopt;
        if (isBase64Space(u)) continue;
        if (pads == 0) {
            int v = base64Value(u);
            if (v >= 0) {
                // Each character adds 6 bits, so four fill 24 bits, or three bytes. "TWFu" gives
                // 19, 22, 5 and 46, which come out as 0x4D 0x61 0x6E, "Man".
                acc = acc << 6 | uint32_t(v);
                if (++chars % 4 == 0) {
                    out.push_back(uint8_t(acc >> 16));
                    out.push_back(uint8_t(acc >> 8));
                    out.push_back(uint8_t(acc));
                    acc = 0;
                }
                continue;
            }
        }
        // Reached by a character outside the alphabet or by anything after the first "=". Data
        // after padding therefore fails, as does a third "=".
        if (u != '=' || ++pads > 2) return std::nullopt;
    }
    size_t left = chars % 4;
    // A lone leftover character carries 6 bits, too few for a byte. If padding is present it must
    // complete the group: "TQ==" and "TWE=" pass, "TQ=" and "TWFu=" do not.
    if (left == 1) return std::nullopt;
    if (pads > 0 && (left == 0 || left + pads != 4)) return std::nullopt;
    // Two characters hold 12 bits, of which the top 8 are the byte: "TQ" is 19 and 16, or 1232,
    // and shifting right by 4 gives 77, "M". Three hold 18 bits and give two bytes the same way.
    if (left == 2) out.push_back(uint8_t(acc >> 4));
    if (left == 3) {
        out.push_back(uint8_t(acc >> 10));
        out.push_back(uint8_t(acc >> 2));
    }
    return out;
}

// Guards the key and value below, which must change together. The value may be nullopt for a
// refused image, so it is the key that tells whether an entry exists.
std::mutex cacheLock;
std::optional<std::string> cacheKey;
std::optional<std::string> cacheValue;

}  // namespace

// Tabs and line breaks go from everywhere, then control characters and spaces from both ends, so "
// da\nta:x " becomes "data:x". The cast to unsigned keeps UTF-8 bytes above 0x7F from comparing as
// negative and being trimmed.
std::string normalize(std::string_view value) {
    std::string v;
    v.reserve(value.size());
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r') v.push_back(c);
    size_t begin = 0, end = v.size();
    while (begin < end && static_cast<unsigned char>(v[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(v[end - 1]) <= 0x20) --end;
    return v.substr(begin, end - begin);
}

bool hasPrefixIgnoringCase(std::string_view text, std::string_view lowerPrefix) {
    return text.size() >= lowerPrefix.size() &&
           ValidatorReaders::equalsIgnoringASCIICase(text.substr(0, lowerPrefix.size()), lowerPrefix);
}

// Returns the normalized text, not the input. Whatever is neither a fragment nor an accepted data
// image is refused, including the empty string and ordinary web addresses.
std::optional<std::string> checkURLValue(std::string_view value, bool images, const TextSet& mime) {
    std::string v = normalize(value);
    if (!v.empty() && v[0] == '#') {
        // Whitespace, quotes, brackets and backslashes could end the surrounding attribute or
        // url() early, so "#grad1" passes and "#a b" does not.
        for (char16_t u : toUTF16(std::string_view(v).substr(1))) {
            if (isJavaScriptSpace(u)) return std::nullopt;
            switch (u) {
            case '"': case '\'': case '(': case ')': case '<': case '>': case '\\': return std::nullopt;
            default: break;
            }
        }
        return v;
    }
    if (images && hasPrefixIgnoringCase(v, "data:")) {
        auto type = dataMediaType(v);
        if (type && mime.count(*type)) return checkDataImage(v);
    }
    return std::nullopt;
}

// Expects a value that starts with "data:", whose 5 characters are skipped.
// "data:image/PNG;base64,AA" gives "image/png", "data:,x" gives an empty type, and a value with no
// comma gives nullopt.
std::optional<std::string> dataMediaType(std::string_view url) {
    std::string_view rest = url.substr(std::min<size_t>(5, url.size()));
    size_t stop = rest.find_first_of(",;");
    if (stop == std::string_view::npos) return std::nullopt;
    if (rest[stop] == ';' && rest.find(',', stop) == std::string_view::npos) return std::nullopt;
    std::u16string type = toUTF16(rest.substr(0, stop));
    size_t begin = 0, end = type.size();
    while (begin < end && isJavaScriptSpace(type[begin])) ++begin;
    while (end > begin && isJavaScriptSpace(type[end - 1])) --end;
    // The false flag makes this a view of the characters in type, with no terminator, so type has
    // to outlive it. The root locale keeps the user's language out of the result; Turkish rules
    // would lowercase the "I" of "IMAGE" to a dotless i.
    icu::UnicodeString text(false, type.data() + begin, int32_t(end - begin));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::optional<std::vector<uint8_t>> decodeBase64(std::u16string_view units) { return decodeBase64Units(units); }
std::optional<std::vector<uint8_t>> decodeBase64(const std::vector<uint8_t>& bytes) {
    return decodeBase64Units(bytes);
}

// Decodes once: "%2541" becomes "%41" and is not read again. A percent sign without two hex digits
// stays as it is. Units beyond ASCII are turned into UTF-8 bytes first.
std::vector<uint8_t> percentDecode(std::u16string_view units) {
    std::vector<uint8_t> raw;
    if (std::all_of(units.begin(), units.end(), [](char16_t u) { return u < 128; })) {
        raw.assign(units.begin(), units.end());
    } else {
        std::string utf8 = fromUTF16(units);
        raw.assign(utf8.begin(), utf8.end());
    }
    std::vector<uint8_t> out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
            out.push_back(uint8_t(hexValue(raw[i + 1]) << 4 | hexValue(raw[i + 2])));
            i += 2;
        } else {
            out.push_back(raw[i]);
        }
    }
    return out;
}

// Counts the units at the end of a chunk that may belong to an escape or surrogate pair continued
// in the next one. "ab%" holds back 1, "ab%4" holds back 2, and "ab%41" is complete and holds back
// 0.
size_t heldBackUnits(std::u16string_view chunk) {
    size_t e = chunk.size();
    if (e >= 1 && (chunk[e - 1] == '%' || (chunk[e - 1] >= 0xD800 && chunk[e - 1] <= 0xDBFF))) return 1;
    if (e >= 2 && chunk[e - 2] == '%' && hexValue(chunk[e - 1]) >= 0) return 2;
    return 0;
}

// Decodes forward until n bytes exist or the body ends, so a shorter result means there is no
// more. The pointer is to the decoder's own growing buffer. A failure is final: later calls answer
// null at once.
const std::vector<uint8_t>* BodyDecoder::decode(size_t n) {
    if (failed_) return nullptr;
    while (decoded_.size() < n && read_ < body_.size()) {
        // The step grows with what is already decoded, which keeps the number of rounds low for
        // long bodies. At 4096 units or more it is far larger than the 2 that can be held back, so
        // each round advances.
        size_t length = std::max<size_t>(4096, decoded_.size());
        size_t e = std::min(body_.size(), read_ + length);
        if (e < body_.size()) e -= heldBackUnits(body_.substr(read_, e - read_));
        std::vector<uint8_t> s = percentDecode(body_.substr(read_, e - read_));
        read_ = e;
        if (base64_) {
            std::vector<uint8_t> chunk = std::move(carry_);
            carry_.clear();
            for (uint8_t b : s)
                if (!isBase64Space(b)) chunk.push_back(b);
            // While more is to come, only whole groups of four are decoded and the rest waits in
            // carry_: 4097 characters decode 4096 and carry 1. The last round takes everything,
            // since only there may a group be short.
            if (read_ < body_.size()) {
                size_t whole = chunk.size() / 4 * 4;
                for (size_t i = whole; i < chunk.size(); ++i) carry_.push_back(chunk[i]);
                chunk.resize(whole);
            }
            auto bytes = decodeBase64(chunk);
            if (!bytes) {
                failed_ = true;
                return nullptr;
            }
            s = std::move(*bytes);
        }
        decoded_.insert(decoded_.end(), s.begin(), s.end());
    }
    return &decoded_;
}

// Drops the fragment, then splits at the first comma. The body counts as base64 only if the header
// ends in ";base64" in either case, with spaces allowed around the word; "data:base64,x" does not
// qualify because a colon comes before it.
DataBytes::DataBytes(std::string_view url) {
    std::u16string units = toUTF16(url);
    if (size_t hash = units.find(u'#'); hash != std::u16string::npos) units.resize(hash);
    size_t comma = units.find(u',');
    if (comma == std::u16string::npos) return;
    body_ = units.substr(comma + 1);
    size_t end = comma;
    while (end > 0 && isBase64Space(units[end - 1])) --end;
    static constexpr std::u16string_view word = u"base64";
    if (end >= word.size()) {
        bool same = true;
        for (size_t i = 0; i < word.size(); ++i) {
            char16_t u = units[end - word.size() + i];
            if (u >= 'A' && u <= 'Z') u = char16_t(u + 32);
            same = same && u == word[i];
        }
        size_t before = end - word.size();
        while (same && before > 0 && isBase64Space(units[before - 1])) --before;
        base64_ = same && before > 0 && units[before - 1] == u';';
    }
    // From 0 up, plain_ is how many leading units were scanned and found free of spaces and
    // percent signs; -1 means offsets cannot be computed and the streaming decoder is used.
    plain_ = base64_ ? 0 : -1;
}

size_t DataBytes::decodeCount() { return decodes.load(); }

// Makes bytes a up to but not including b readable, replacing the window if needed, so bytes read
// earlier may no longer be there afterwards. False means the body is too short or malformed.
bool DataBytes::ensure(size_t a, size_t b) {
    if (a >= start_ && b <= start_ + text_.size()) return true;
    if (failed_ || (toEnd_ && a >= start_)) return false;
    if (plain_ >= 0) {
        // Four characters map to three bytes, so both ends snap to group borders. For a = 10 and b
        // = 12 the window starts at byte 9, which is character 12, and runs to character 4108,
        // giving 3072 bytes unless the body ends first.
        size_t w0 = a / 3 * 3;
        size_t w1 = std::max(b, w0 + 3072);
        size_t u1 = std::min(body_.size(), (w1 + 2) / 3 * 4);
        size_t u0 = std::min(u1, a / 3 * 4);
        // A space or escape would shift every later offset, so the first one found switches this
        // object to the decoder for good. Starting at plain_ avoids scanning a unit twice.
        for (size_t i = size_t(plain_); i < u1 && plain_ >= 0; ++i)
            if (isBase64Space(body_[i]) || body_[i] == u'%') plain_ = -1;
        if (plain_ >= 0) {
            plain_ = int64_t(std::max(size_t(plain_), u1));
            decodes.fetch_add(1);
            auto bytes = decodeBase64(std::u16string_view(body_).substr(u0, u1 - u0));
            if (!bytes) {
                failed_ = true;
                return false;
            }
            text_ = std::move(*bytes);
            start_ = w0;
            toEnd_ = u1 == body_.size();
            return w0 + text_.size() >= b;
        }
    }
    if (!decoder_) {
        decodes.fetch_add(1);
        decoder_ = std::make_unique<BodyDecoder>(body_, base64_);
    }
    const std::vector<uint8_t>* bytes = decoder_->decode(b);
    if (!bytes) {
        failed_ = true;
        return false;
    }
    // The decoder can only move forward, so this window starts at 0 and holds everything decoded
    // so far. Having fewer than b bytes proves the body has ended.
    text_ = *bytes;
    start_ = 0;
    toEnd_ = text_.size() < b;
    return text_.size() >= b;
}

// Bytes outside the window read as 0, not as an error, so a missing ensure would look like real
// zeros.
uint8_t DataBytes::byte(size_t at) const {
    return at >= start_ && at - start_ < text_.size() ? text_[at - start_] : 0;
}

bool DataBytes::matches(std::string_view bytes, size_t at) {
    if (!ensure(at, at + bytes.size())) return false;
    for (size_t i = 0; i < bytes.size(); ++i)
        if (byte(at + i) != static_cast<uint8_t>(bytes[i])) return false;
    return true;
}

namespace {

using Size = std::optional<std::pair<int64_t, int64_t>>;

Size gifSize(DataBytes& d) {
    // The screen size is read before the walk because a later ensure may move the window past it.
    int64_t w0 = d.uint16LE(6), h0 = d.uint16LE(8);
    size_t p = 13;
    // The low three bits give the colour table size: a value of 7 means 256 entries of 3 bytes, so
    // the first block starts at 13 + 768 = 781.
    if (d.byte(10) & 0x80) p += 3 * (size_t(1) << ((d.byte(10) & 7) + 1));
    int extensions = 0;
    int sizeBytes = 0;
    for (;;) {
        if (!d.ensure(p, p + 2)) return std::nullopt;
        uint8_t b = d.byte(p);
        if (b == 0x21) {
            if (++extensions > 255) return std::nullopt;
            size_t q = p + 2;
            for (;;) {
                // Caps on position, size bytes and extensions bound the walk, whatever the block
                // chain claims. sizeBytes counts across all extensions, not per extension.
                if (q > 65535 || sizeBytes >= 4096) return std::nullopt;
                if (!d.ensure(q, q + 1)) return std::nullopt;
                uint8_t size = d.byte(q);
                ++sizeBytes;
                if (size == 0) {
                    p = q + 1;
                    break;
                }
                q += 1 + size;
            }
            if (p > 65535) return std::nullopt;
        } else if (b == 0x2C) {
            if (!d.ensure(p, p + 9)) return std::nullopt;
            int64_t left = d.uint16LE(p + 1), top = d.uint16LE(p + 3);
            int64_t width = d.uint16LE(p + 5), height = d.uint16LE(p + 7);
            // The first frame may reach past the screen, so the larger extent counts: a screen 10
            // wide with a frame at left 5 and width 20 gives 25.
            return std::pair{std::max(w0, left + width), std::max(h0, top + height)};
        } else {
            return std::nullopt;
        }
    }
}

Size jpegSize(DataBytes& d) {
    size_t p = 2;
    for (int markers = 0;; ++markers) {
        // Fill bytes count toward the 1024 rounds as well, so a long run of 0xFF cannot keep the
        // loop going.
        if (p + 9 > 65536 || markers >= 1024) return std::nullopt;
        if (!d.ensure(p, p + 4) || d.byte(p) != 0xFF) return std::nullopt;
        uint8_t m = d.byte(p + 1);
        // These markers carry no length field, so only their two bytes are skipped; reading a
        // length here would jump to a wrong place.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
            p += 2;
        } else if (m == 0xFF) {
            p += 1;
        } else if (m == 0xD9 || m == 0xDA) {
            return std::nullopt;
        } else if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            if (!d.ensure(p, p + 9)) return std::nullopt;
            return std::pair{int64_t(d.uint16BE(p + 7)), int64_t(d.uint16BE(p + 5))};
        } else {
            // The length includes its own two bytes but not the marker's: a segment at 2 with
            // length 16 leads to 20.
            p += 2 + d.uint16BE(p + 2);
        }
    }
}

}  // namespace

// Each format is known by its signature, not by the declared media type. The ensure in each
// condition matters because a cut-off header would otherwise be read as zeros.
std::optional<std::pair<int64_t, int64_t>> sniffImageSize(DataBytes& d) {
    if (d.matches("\x89PNG\r\n\x1A\n", 0) && d.matches("IHDR", 12) && d.ensure(0, 24))
        return std::pair{int64_t(d.uint32BE(16)), int64_t(d.uint32BE(20))};
    if ((d.matches("GIF87a", 0) || d.matches("GIF89a", 0)) && d.ensure(0, 13)) return gifSize(d);
    if (d.matches("RIFF", 0) && d.matches("WEBP", 8)) {
        auto le24 = [&](size_t at) { return int64_t(d.byte(at)) | int64_t(d.byte(at + 1)) << 8 | int64_t(d.byte(at + 2)) << 16; };
        // This form stores each side minus one in 24 bits, hence the added 1.
        if (d.matches("VP8X", 12) && d.ensure(0, 30)) return std::pair{1 + le24(24), 1 + le24(27)};
        // Both sides are packed as 14 bits minus one. Bytes 0x2B and 0x01 give 1 + 43 + 256 = 300
        // for the width; the height starts in the top two bits of the second byte.
        if (d.matches("VP8L", 12) && d.ensure(0, 25) && d.byte(20) == 0x2F)
            return std::pair{1 + (int64_t(d.byte(21)) | int64_t(d.byte(22) & 0x3F) << 8),
                             1 + (int64_t(d.byte(22) >> 6) | int64_t(d.byte(23)) << 2 | int64_t(d.byte(24) & 0x0F) << 10)};
        // The upper two bits of each 16-bit field are a scale hint, not size, so they are masked
        // off.
        if (d.matches("VP8 ", 12) && d.ensure(0, 30))
            return std::pair{int64_t(d.uint16LE(26) & 0x3FFF), int64_t(d.uint16LE(28) & 0x3FFF)};
        return std::nullopt;
    }
    if (d.matches("\xFF\xD8", 0) && d.ensure(0, 4)) return jpegSize(d);
    return std::nullopt;
}

// Two different refusals: an image whose size cannot be read is replaced by emptyImage, while one
// over the pixel budget answers nullopt. The lock is not held during sniffing, so two threads may
// work on the same value; both reach the same answer and the later one is stored.
std::optional<std::string> checkDataImage(std::string_view url) {
    {
        std::lock_guard lock(cacheLock);
        if (cacheKey && *cacheKey == url) return cacheValue;
    }
    DataBytes bytes(url);
    std::optional<std::string> answer;
    if (auto size = sniffImageSize(bytes)) {
        int64_t pixels = 0;
        // The overflow test comes first because two PNG sides near 2^32 multiply to about 1.8e19,
        // more than a signed 64-bit value holds.
        if (!__builtin_mul_overflow(size->first, size->second, &pixels) && pixels <= maxImagePixels)
            answer = std::string(url);
    } else {
        answer = std::string(emptyImage);
    }
    std::lock_guard lock(cacheLock);
    cacheKey = std::string(url);
    cacheValue = answer;
    return answer;
}

}  // namespace bw::URLPolicy
