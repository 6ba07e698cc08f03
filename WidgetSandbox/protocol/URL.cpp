/*
 * Splits a URI reference from left to right, after a first loop has checked its characters and
 * percent escapes. The parts are kept as offsets and lengths into the object's own copy of the
 * text, so they survive a copy or move of the URL, and nothing is decoded or normalised. The
 * cursor pos marks the start of the unread text, so scheme, authority, path, query and fragment
 * must be taken in that order.
 */
#include "WidgetSandbox/protocol/URL.h"

namespace bw {

namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved, reserved and "%": everything RFC 3986 lets appear in a URI.
bool isURICharacter(char c) {
    static constexpr std::string_view others = "-._~:/?#[]@!$&'()*+,;=%";
    return isAlpha(c) || isDigit(c) || others.find(c) != std::string_view::npos;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!isURICharacter(text[i])) return std::nullopt;
        // Both digits must lie inside the text: "a%41" passes, while "a%4" ends too early and is
        // refused.
        if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return std::nullopt;
    }

    URL url;
    url.text_ = std::string(text);
    size_t pos = 0;

    // A scheme is a letter then letters, digits, "+", "-", "." up to the first ":" (before any
    // "/", "?" or "#"); without one the reference is relative.
    const size_t colon = text.find(':');
    const size_t firstDelimiter = text.find_first_of("/?#");
    // With no delimiter firstDelimiter is npos, the largest size_t, so the comparison still holds.
    // In "/a:b" the colon comes after the slash and belongs to the path.
    if (colon != std::string_view::npos && colon < firstDelimiter) {
        if (colon == 0 || !isAlpha(text[0])) return std::nullopt;
        for (size_t i = 1; i < colon; ++i)
            if (!(isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
                return std::nullopt;
        url.scheme_ = {0, colon};
        pos = colon + 1;
    }

    if (text.substr(pos).starts_with("//")) {
        pos += 2;
        size_t end = text.find_first_of("/?#", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view authority = text.substr(pos, end - pos);
        size_t hostStart = pos;
        // User info ends at the last "@" and is left out of host(); it stays visible only in
        // string().
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            hostStart += at + 1;
            authority.remove_prefix(at + 1);
        }
        size_t hostLength = authority.size();
        // A bracketed host has colons of its own, so the port is looked for after "]". "[::1]:80"
        // gives the host "[::1]", brackets included, and the port 80.
        if (authority.starts_with('[')) {
            const size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            hostLength = close + 1;
        } else if (size_t portColon = authority.find(':'); portColon != std::string_view::npos) {
            hostLength = portColon;
        }
        std::string_view rest = authority.substr(hostLength);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            rest.remove_prefix(1);
            // Five digits at most keep the sum within int before the range test. An empty port, as
            // in "//h:", is accepted and leaves port_ unset.
            if (rest.size() > 5) return std::nullopt;
            int port = 0;
            for (char c : rest) {
                if (!isDigit(c)) return std::nullopt;
                port = port * 10 + (c - '0');
            }
            if (port > 65535) return std::nullopt;
            if (!rest.empty()) url.port_ = port;
        }
        if (authority.substr(0, hostLength).find_first_of("[]") != std::string_view::npos &&
            !authority.starts_with('['))
            return std::nullopt;
        url.host_ = {hostStart, hostLength};
        pos = end;
    }

    size_t pathEnd = text.find_first_of("?#", pos);
    if (pathEnd == std::string_view::npos) pathEnd = text.size();
    url.path_ = {pos, pathEnd - pos};
    pos = pathEnd;
    if (pos < text.size() && text[pos] == '?') {
        size_t queryEnd = text.find('#', pos);
        if (queryEnd == std::string_view::npos) queryEnd = text.size();
        url.query_ = {pos + 1, queryEnd - pos - 1};
        pos = queryEnd;
    }
    if (pos < text.size()) url.fragment_ = {pos + 1, text.size() - pos - 1};
    return url;
}

}  // namespace bw
