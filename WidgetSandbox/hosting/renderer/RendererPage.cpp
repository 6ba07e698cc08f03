/*
 * Makes the texts a widget page is built from, each function returning a new string and keeping no
 * state. For one document the caller takes a URL, then a nonce, and passes that nonce first to the
 * policy and again to the page, since the inlined bundle runs just when both carry the same value.
 * Text from outside is repaired to valid UTF-8 and then escaped for the place it lands in, script
 * element or string literal. Random bytes go through one retrying helper, whose failure ends the
 * process for a URL but is returned to the caller for a nonce.
 */
#include "WidgetSandbox/hosting/renderer/RendererPage.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/Text.h"

namespace bw::renderer_page {

namespace {

// getrandom(2) fails only before the pool is seeded or when interrupted; a few tries ride that out.
constexpr int randomAttempts = 3;

// A null source selects secureRandomFill(), a given one is called through the test seam. After a
// false return the buffer must not be used, and errorNumber holds whatever the attempts left
// there.
bool fillRandomRetrying(bw::detail::RandomSource source, void* buffer, std::size_t size, int* errorNumber) {
    for (int attempt = 0; attempt < randomAttempts; ++attempt) {
        if (source ? bw::detail::fillRandom(source, buffer, size, errorNumber)
                   : secureRandomFill(buffer, size, errorNumber)) {
            return true;
        }
    }
    return false;
}

std::string base64(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    // Takes three bytes to four characters, with '=' in place of the characters that missing bytes
    // would have filled. The single byte 0xFF gives the triple 0xFF0000, so indexes 63 and 48, and
    // the result "/w==".
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t b0 = bytes[i];
        const std::uint32_t b1 = i + 1 < size ? bytes[i + 1] : 0;
        const std::uint32_t b2 = i + 2 < size ? bytes[i + 2] : 0;
        const std::uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
        out += alphabet[(triple >> 18) & 63];
        out += alphabet[(triple >> 12) & 63];
        out += i + 1 < size ? alphabet[(triple >> 6) & 63] : '=';
        out += i + 2 < size ? alphabet[triple & 63] : '=';
    }
    return out;
}

// Replaces every match of `needle` (ASCII letters compared without case when asked) by `replacement`.
std::string replaceAll(std::string_view text, std::string_view needle, std::string_view replacement, bool ignoreCase) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // The needle must not be empty: an empty one matches everywhere and i would stop
        // advancing. Matches are taken from left to right without overlap, and the replacement is
        // not searched again.
        bool match = i + needle.size() <= text.size();
        for (std::size_t k = 0; match && k < needle.size(); ++k) {
            const char a = text[i + k];
            const char b = needle[k];
            match = ignoreCase ? lower(a) == lower(b) : a == b;
        }
        if (match) {
            out += replacement;
            i += needle.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

std::string makeDocumentURL() {
    std::array<std::uint8_t, 16> bytes{};
    int errorNumber = 0;
    if (!fillRandomRetrying(nullptr, bytes.data(), bytes.size(), &errorNumber)) {
        std::fprintf(stderr, "renderer: no random source for a document URL (errno %d)\n", errorNumber);
        std::abort();
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string url = "bxwidget://w-";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of a UUID.
        if (i == 4 || i == 6 || i == 8 || i == 10) url += '-';
        url += hex[bytes[i] >> 4];
        url += hex[bytes[i] & 15];
    }
    // RendererWebView compares this string byte for byte with the URIs WebKit reports, so its
    // spelling, the closing slash included, has to come back from WebKit unchanged.
    url += '/';
    return url;
}

Expected<std::string, RandomFailure> makeNonce() { return detail::makeNonce(nullptr); }

Expected<std::string, RandomFailure> detail::makeNonce(bw::detail::RandomSource source) {
    // A multiple of three, so base64() needs no padding: 18 / 3 * 4 = 24 characters.
    std::array<std::uint8_t, 18> bytes{};
    int errorNumber = 0;
    if (!fillRandomRetrying(source, bytes.data(), bytes.size(), &errorNumber)) {
        return unexpected(RandomFailure{RandomError::unavailable, errorNumber});
    }
    std::string nonce = base64(bytes.data(), bytes.size());
    for (char& c : nonce) {
        // Leaves letters and digits alone, which need no escaping in the policy's quotes or in the
        // script's attribute.
        if (c == '+' || c == '/' || c == '=') c = 'x';
    }
    return nonce;
}

std::string contentSecurityPolicy(std::string_view nonce) {
    // Everything is refused by default and then opened piece by piece: the script with this nonce,
    // inline styles, and data: or blob: media. The text uses single quotes throughout because
    // documentHTML() puts it, unescaped, in a double-quoted attribute.
    std::string csp = "default-src 'none'; script-src 'nonce-";
    csp += nonce;
    csp += "'; style-src 'unsafe-inline'; img-src data: blob:; font-src data:; media-src data: blob:; "
           "connect-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; form-action 'none'; "
           "base-uri 'none'";
    return csp;
}

std::string documentHTML(std::string_view bundle, std::string_view nonce, std::string_view csp) {
    const std::string repaired = repairedUTF8(bundle);
    // In a JavaScript string the added backslash vanishes when the string is evaluated, so
    // "<\/script" still means "</script" to the bundle while the HTML parser no longer sees an end
    // tag. The search ignores case because HTML tag names do; a match in capitals comes out in
    // lower case.
    const std::string escaped = replaceAll(replaceAll(repaired, "</script", "<\\/script", true), "<!--", "<\\!--", false);
    std::string html;
    html.reserve(escaped.size() + csp.size() + 300);
    html += "<!DOCTYPE html><html><head><meta charset=\"utf-8\">";
    html += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
    html += csp;
    html += "\">";
    html += "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
    html += "<script nonce=\"";
    html += nonce;
    html += "\">";
    html += escaped;
    html += "</script></head><body></body></html>";
    return html;
}

std::string jsStringLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const UTF8Read read = readUTF8(text, at);
        at += read.length;
        // A malformed sequence becomes one U+FFFD and the loop moves on by the length the read
        // reports, which must be at least 1 for it to end.
        const char32_t c = read.valid() ? read.scalar : U'\uFFFD';
        switch (c) {
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        // Keeps "</script" and "<!--" from appearing in the literal wherever it is placed; the
        // text a<b becomes "a\x3cb".
        case U'<': out += "\\x3c"; break;
        case U'\u2028': out += "\\u2028"; break;
        case U'\u2029': out += "\\u2029"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                out += escape;
            } else {
                appendUTF8(out, c);
            }
        }
    }
    out += '"';
    return out;
}

// Each property has its own try block, so one that cannot be redefined does not keep the later
// ones in place.
const std::string_view networkBlockingScript =
    "(function () {\n"
    "  for (const k of ['fetch', 'XMLHttpRequest', 'WebSocket', 'EventSource', 'RTCPeerConnection', "
    "'webkitRTCPeerConnection', 'Worker', 'SharedWorker', 'importScripts', 'open']) {\n"
    "    try { Object.defineProperty(window, k, { value: undefined, writable: false, configurable: false }); } "
    "catch (e) {}\n"
    "  }\n"
    "  try { Object.defineProperty(navigator, 'sendBeacon', { value: undefined, writable: false, configurable: "
    "false }); } catch (e) {}\n"
    "})();";

// One rule for each network scheme. The page's own scheme, data: and blob: match none of them and
// stay loadable.
const std::string_view ruleListJSON =
    "[{\"trigger\":{\"url-filter\":\"^http://.*\"},\"action\":{\"type\":\"block\"}},\n"
    " {\"trigger\":{\"url-filter\":\"^https://.*\"},\"action\":{\"type\":\"block\"}},\n"
    " {\"trigger\":{\"url-filter\":\"^ws://.*\"},\"action\":{\"type\":\"block\"}},\n"
    " {\"trigger\":{\"url-filter\":\"^wss://.*\"},\"action\":{\"type\":\"block\"}},\n"
    " {\"trigger\":{\"url-filter\":\"^ftp://.*\"},\"action\":{\"type\":\"block\"}}]";

std::string clippedURL(std::string_view url) {
    // Repaired before it is cut, so the grapheme count runs over valid UTF-8.
    return graphemePrefix(repairedUTF8(url), diagnosticURLCharacters);
}

}  // namespace bw::renderer_page
