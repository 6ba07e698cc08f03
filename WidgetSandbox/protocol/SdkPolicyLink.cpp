#include "WidgetSandbox/protocol/SdkPolicyLink.h"

#include "platform/ProcessSettings.h"
#include "platform/Text.h"

namespace bw::SdkPolicy {

namespace {

char16_t lowered(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? unit + 32 : unit; }

bool isAllowedLinkCharacter(char16_t unit) {
    static constexpr std::string_view allowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
    return unit < 128 && allowed.find(static_cast<char>(unit)) != std::string_view::npos;
}

bool isHexUnit(char16_t unit) {
    return (unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f') || (unit >= u'A' && unit <= u'F');
}

bool isValidLabel(std::u16string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-') return false;
    for (char16_t unit : label)
        if (!((unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9') || unit == u'-')) return false;
    return true;
}

// `host` is in lower case already; the configured names may not be.
bool equalsLowered(std::string_view lower, std::string_view name) {
    if (lower.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (lower[i] != static_cast<char>(lowered(static_cast<unsigned char>(name[i])))) return false;
    return true;
}

bool isProductHost(std::string_view host, const LinkHosts& hosts) {
    for (const auto& product : hosts.hosts) {
        if (product.empty()) continue;
        if (equalsLowered(host, product)) return true;
        if (host.size() > product.size() && host[host.size() - product.size() - 1] == '.' &&
            equalsLowered(host.substr(host.size() - product.size()), product))
            return true;
    }
    return false;
}

void appendPercentEscapes(char32_t cp, std::string& out) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string bytes;
    appendUTF8(bytes, cp);
    for (unsigned char byte : bytes) {
        out += '%';
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
}

}  // namespace

std::shared_ptr<const LinkHosts> briskloHosts() { return ProcessSettings<LinkHosts>::current(); }

std::optional<std::string> checkLink(std::string_view method, const JSONValue& link) {
    auto hosts = briskloHosts();
    return checkLink(method, link, *hosts);
}

std::optional<std::string> checkLink(std::string_view method, const JSONValue& link, const LinkHosts& hosts) {
    // The byte length is tested before any other work on the text.
    const std::string* raw = link.asString();
    if (!raw || raw->size() > maxLinkLength) return std::nullopt;
    // Ill-formed UTF-8 (a lone surrogate written as bytes among it) is not a link.
    if (!isValidUTF8(*raw)) return std::nullopt;
    const std::u16string units = toUTF16(*raw);
    const std::u16string_view text = units;

    if (text.size() < 8) return std::nullopt;
    static constexpr std::u16string_view scheme = u"https://";
    for (size_t i = 0; i < 8; ++i)
        if (lowered(text[i]) != scheme[i]) return std::nullopt;

    size_t pathStart = text.find_first_of(u"/?#", 8);
    if (pathStart == std::u16string_view::npos) pathStart = text.size();
    const std::u16string_view authority = text.substr(8, pathStart - 8);
    const std::u16string_view path = text.substr(pathStart);
    if (authority.find(u'@') != std::u16string_view::npos) return std::nullopt;

    std::u16string_view hostPart = authority;
    std::optional<std::u16string_view> port;
    if (size_t colon = authority.find(u':'); colon != std::u16string_view::npos) {
        hostPart = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port->empty() || port->size() > 5) return std::nullopt;
        uint32_t number = 0;
        for (char16_t unit : *port) {
            if (unit < u'0' || unit > u'9') return std::nullopt;
            number = number * 10 + (unit - u'0');
        }
        if (number >= 65536) return std::nullopt;
    }

    std::u16string host(hostPart);
    for (auto& unit : host) unit = lowered(unit);
    if (host.empty() || host.size() > 253) return std::nullopt;
    for (size_t start = 0;;) {
        size_t dot = host.find(u'.', start);
        const auto label = std::u16string_view(host).substr(start, dot == std::u16string::npos ? std::u16string::npos : dot - start);
        if (!isValidLabel(label)) return std::nullopt;
        if (dot == std::u16string::npos) break;
        start = dot + 1;
    }

    // Every host unit is ASCII by now.
    std::string result = "https://";
    for (char16_t unit : host) result += static_cast<char>(unit);
    if (isProductHost(std::string_view(result).substr(8), hosts) != (method == "openBriskloLink")) return std::nullopt;
    if (port) {
        result += ':';
        for (char16_t unit : *port) result += static_cast<char>(unit);
    }

    for (size_t i = 0; i < path.size(); ++i) {
        const char16_t unit = path[i];
        if (unit < 128) {
            if (!isAllowedLinkCharacter(unit)) return std::nullopt;
            if (unit == u'%') {
                if (i + 2 >= path.size() || !isHexUnit(path[i + 1]) || !isHexUnit(path[i + 2])) return std::nullopt;
                result += '%';
                result += static_cast<char>(path[i + 1]);
                result += static_cast<char>(path[i + 2]);
                i += 2;
                continue;
            }
            result += static_cast<char>(unit);
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= path.size() || path[i + 1] < 0xDC00 || path[i + 1] > 0xDFFF) return std::nullopt;
            appendPercentEscapes(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(path[i + 1]) - 0xDC00), result);
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        } else {
            appendPercentEscapes(unit, result);
        }
        if (result.size() > maxLinkLength) return std::nullopt;
    }
    if (result.size() > maxLinkLength) return std::nullopt;
    return result;
}

}  // namespace bw::SdkPolicy
