/*
 * Writes and reads the comment line that marks a script bundle with its version numbers, and
 * decides whether a bundle matches the numbers compiled into this code. refusal drives the check:
 * it parses the bundle's first line, compares three numbers with those of glue, and words a
 * mismatch through description. line produces the form that parse accepts, so a change of prefix,
 * suffix or field name has to be made in both.
 */
#include "WidgetSandbox/engine/BundleStamp.h"

#include <map>

#include "WidgetSandbox/protocol/WidgetSandboxVersion.h"

namespace bw {

namespace {

constexpr std::string_view kPrefix = "/* widget-sandbox ";
constexpr std::string_view kSuffix = " */";

// Accepts one to six decimal digits, so the result is at most 999999 and the multiplication cannot
// overflow. A missing field, a sign or a space gives nothing.
std::optional<int64_t> stampNumber(const std::map<std::string, std::string, std::less<>>& fields,
                                   std::string_view key) {
    auto it = fields.find(key);
    if (it == fields.end() || it->second.empty() || it->second.size() > 6) return std::nullopt;
    int64_t value = 0;
    for (char c : it->second) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

const BundleStamp& BundleStamp::glue() {
    static const BundleStamp stamp{std::string(WidgetSandboxVersion::version), WidgetSandboxVersion::protocolVersion,
                                   WidgetSandboxVersion::profileVersion, WidgetSandboxVersion::sdkVersion};
    return stamp;
}

std::string BundleStamp::description() const {
    return "widget-sandbox " + version + " (protocol " + std::to_string(protocolVersion) + ", profile " +
           std::to_string(profileVersion) + ", sdk " + std::to_string(sdkVersion) + ")";
}

std::string BundleStamp::line() const {
    return "/* widget-sandbox version=" + version + " protocol=" + std::to_string(protocolVersion) +
           " profile=" + std::to_string(profileVersion) + " sdk=" + std::to_string(sdkVersion) + " */";
}

std::optional<BundleStamp> BundleStamp::parse(std::string_view bundleText) {
    // Without a newline the whole text counts as the first line. A carriage return before the
    // newline stays in and makes the suffix test fail.
    std::string_view first = bundleText.substr(0, bundleText.find('\n'));
    if (first.size() < kPrefix.size() + kSuffix.size() || !first.starts_with(kPrefix) || !first.ends_with(kSuffix))
        return std::nullopt;
    std::string_view rest = first.substr(kPrefix.size(), first.size() - kPrefix.size() - kSuffix.size());

    std::map<std::string, std::string, std::less<>> fields;
    for (;;) {
        const size_t space = rest.find(' ');
        const std::string_view piece = rest.substr(0, space);
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq == 0) return std::nullopt;  // also an empty piece
        // Only the first '=' splits, so a value may contain more of them. A repeated key keeps its
        // last value, and unknown keys are stored but not looked at.
        fields[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
        // Must come before remove_prefix: npos + 1 is 0, so the last piece would be read again for
        // ever.
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }

    auto version = fields.find("version");
    if (version == fields.end() || version->second.empty()) return std::nullopt;
    auto protocol = stampNumber(fields, "protocol");
    auto profile = stampNumber(fields, "profile");
    auto sdk = stampNumber(fields, "sdk");
    if (!protocol || !profile || !sdk) return std::nullopt;
    return BundleStamp{version->second, *protocol, *profile, *sdk};
}

std::optional<std::string> BundleStamp::refusal(std::string_view bundleText, std::string_view name) {
    const BundleStamp& ours = glue();
    const std::string closing = "the bundles and the glue must come from one release (rebuild the bundles with " +
                                std::string(rebuildCommand) + ")";
    auto stamp = parse(bundleText);
    if (!stamp)
        return std::string(name) + " has no version stamp, this glue is " + ours.description() + ": " + closing;
    // The version text is not compared, so bundles that differ only there are accepted.
    if (stamp->protocolVersion == ours.protocolVersion && stamp->profileVersion == ours.profileVersion &&
        stamp->sdkVersion == ours.sdkVersion)
        return std::nullopt;
    return std::string(name) + " is " + stamp->description() + ", this glue is " + ours.description() + ": " + closing;
}

}  // namespace bw
