// The link check: only https links to a well-formed host name, returned in a normal form.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw::SdkPolicy {

// The messaging product's own link hosts: a deployment setting, and the protocol layer's part of the
// library's configuration (`ProcessSettings<LinkHosts>`). "openBriskloLink" may only go to them (or
// their subdomains), "openLink" never; they are compared in ASCII lower case. The defaults are
// placeholders under ".example".
struct LinkHosts {
    std::vector<std::string> hosts{"product.example", "links.product.example", "product-app.example"};

    bool operator==(const LinkHosts&) const = default;
};

// The hosts in force, read by every link check that is not given hosts of its own; any thread.
std::shared_ptr<const LinkHosts> briskloHosts();

inline constexpr size_t maxLinkLength = 256;

// The normalised link: lower-case scheme and host, port text unchanged, path with every non-ASCII
// character written as percent escapes of its UTF-8 bytes. None for anything else.
std::optional<std::string> checkLink(std::string_view method, const JSONValue& link);
std::optional<std::string> checkLink(std::string_view method, const JSONValue& link, const LinkHosts& hosts);

}  // namespace bw::SdkPolicy
