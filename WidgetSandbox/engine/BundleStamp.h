// The version stamp on the first line of each script bundle, and the refusal text when a bundle
// does not come from the same release as the hosting code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bw {

struct BundleStamp {
    std::string version;
    int64_t protocolVersion = 0;
    int64_t profileVersion = 0;
    int64_t sdkVersion = 0;

    bool operator==(const BundleStamp&) const = default;

    // The stamp of the hosting code.
    static const BundleStamp& glue();
    // The command that rebuilds the script bundles, named in refusals.
    static constexpr std::string_view rebuildCommand = "scripts/build-bundles";

    struct Refused {
        std::string reason;
        const std::string& description() const { return reason; }
        bool operator==(const Refused&) const = default;
    };

    // "widget-sandbox 0.6.5 (protocol 1, profile 1, sdk 1)"
    std::string description() const;
    // "/* widget-sandbox version=0.6.5 protocol=1 profile=1 sdk=1 */"
    std::string line() const;

    // The stamp on the bundle's first line, or nothing.
    static std::optional<BundleStamp> parse(std::string_view bundleText);
    // Nothing when the bundle belongs with this glue, else the refusal text.
    static std::optional<std::string> refusal(std::string_view bundleText, std::string_view name);
};

}  // namespace bw
