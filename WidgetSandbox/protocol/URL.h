// A parsed URL (RFC 3986 URI reference): the value a client-facing link action carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bw {

class URL {
public:
    // None for text that is not a URI reference: empty, characters outside RFC 3986 (space,
    // quotes, "<", ">", "\", "^", "`", "{", "|", "}", controls, non-ASCII), a broken percent
    // escape, a malformed scheme or port.
    static std::optional<URL> parse(std::string_view text);

    const std::string& string() const { return text_; }
    std::string_view scheme() const { return part(scheme_); }  // without ":"; empty when relative
    std::string_view host() const { return part(host_); }
    std::optional<int> port() const { return port_; }
    std::string_view path() const { return part(path_); }
    std::string_view query() const { return part(query_); }        // without "?"
    std::string_view fragment() const { return part(fragment_); }  // without "#"

    bool operator==(const URL& other) const { return text_ == other.text_; }

private:
    struct Range {
        size_t start = 0;
        size_t length = 0;
    };
    std::string_view part(Range r) const { return std::string_view(text_).substr(r.start, r.length); }

    std::string text_;
    Range scheme_, host_, path_, query_, fragment_;
    std::optional<int> port_;
};

}  // namespace bw
