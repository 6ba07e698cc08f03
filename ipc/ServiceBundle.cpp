/*
 * Turns a service's Info.json into a checked ServiceBundle, and looks bundles up by identifier or
 * by executable path. Both lookups go through open, so what they return has passed the same
 * checks. open says why it failed, while the lookups reduce a failure to an empty result. Nothing
 * is cached: a call reads the disk again.
 */
#include "ipc/ServiceBundle.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace bw::ipc {

namespace {
constexpr std::uintmax_t maxInfoBytes = 1 << 20;

// The name is joined to Contents/MacOS, so it must stay one path component: a slash or ".." could
// lead out of the bundle, and a NUL would cut the path short in a system call.
bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}
}  // namespace

bool ServiceBundle::isValidIdentifier(std::string_view id) {
    if (id.empty() || id.size() > 255 || id.front() == '.') return false;
    // A service's log lines come under its identifier, and a sink tells the launcher's own lines by
    // their name.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    // Only the identifier's side is lowered, so launcherLogName must itself be lower case to
    // match. Names of different lengths compare unequal: a longer name that merely begins with it
    // passes.
    if (std::equal(id.begin(), id.end(), launcherLogName.begin(), launcherLogName.end(),
                   [&](char a, char b) { return lower(a) == b; }))
        return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Expected<ServiceBundle, BundleError> ServiceBundle::open(const std::filesystem::path& bundlePath) {
    ServiceBundle bundle;
    bundle.path = bundlePath;
    std::error_code ec;
    // Checked before the read below, which takes the whole file into memory. A size that cannot be
    // had for whatever reason counts as missing.
    auto size = std::filesystem::file_size(bundle.infoPath(), ec);
    if (ec) return unexpected(BundleError::missing);
    if (size > maxInfoBytes) return unexpected(BundleError::malformed);
    std::ifstream in(bundle.infoPath(), std::ios::binary);
    if (!in) return unexpected(BundleError::unreadable);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto json = JSONValue::parse(text);
    const JSONObject* info = json ? json->asObject() : nullptr;
    if (!info) return unexpected(BundleError::malformed);
    // Null both for an absent key and for a value that is not a string, so the check below refuses
    // either.
    auto textMember = [&](std::string_view key) -> const std::string* {
        const JSONValue* v = info->value(key);
        return v ? v->asString() : nullptr;
    };
    const std::string* identifier = textMember("bundleIdentifier");
    const std::string* executable = textMember("executable");
    if (!identifier || !isValidIdentifier(*identifier) || !executable || !isPlainFileName(*executable))
        return unexpected(BundleError::malformed);
    bundle.bundleIdentifier = *identifier;
    bundle.executable = *executable;
    if (const JSONValue* entitlements = info->value("entitlements")) {
        if (!entitlements->asObject()) return unexpected(BundleError::malformed);
        bundle.entitlements = *entitlements->asObject();
    }
    for (auto [key, limit] : {std::pair{"addressSpaceLimit", &bundle.addressSpaceLimit}, std::pair{"memoryLimit", &bundle.memoryLimit},
                              std::pair{"dataLimit", &bundle.dataLimit}}) {
        if (const JSONValue* value = info->value(key)) {
            const double* bytes = value->asNumber();
            // Written as a negation so that NaN fails too. The upper bound keeps the conversion
            // within uint64_t; fractions are cut, so 4096.7 becomes 4096, and 0.5 is refused
            // rather than becoming a limit of 0.
            if (!bytes || !(*bytes >= 1) || *bytes > 9.0e18) return unexpected(BundleError::malformed);
            *limit = uint64_t(*bytes);
        }
    }
    for (auto [key, limit] : {std::pair{"wallClockLimit", &bundle.wallClockLimit}, std::pair{"idleTimeLimit", &bundle.idleTimeLimit}}) {
        if (const JSONValue* seconds = info->value(key)) {
            const double* value = seconds->asNumber();
            if (!value || !(*value > 0) || *value > 1.0e9) return unexpected(BundleError::malformed);
            *limit = *value;
        }
    }
    if (const JSONValue* name = info->value("seccompProfile")) {
        // An unknown name or a non-string refuses the bundle instead of falling back to the
        // standard profile.
        auto profile = name->asString() ? seccompProfileNamed(*name->asString()) : std::nullopt;
        if (!profile) return unexpected(BundleError::malformed);
        bundle.seccompProfile = *profile;
    }
    return bundle;
}

std::optional<ServiceBundle> ServiceBundle::find(const std::filesystem::path& applicationDirectory,
                                                 std::string_view identifier) {
    std::error_code ec;
    std::filesystem::directory_iterator it(applicationDirectory / "Contents" / "XPCServices", ec);
    if (ec) return std::nullopt;
    for (const auto& entry : it) {
        if (entry.path().extension() != ".xpc") continue;
        auto bundle = open(entry.path());
        // The identifier inside Info.json decides, not the folder's name. A bundle that fails to
        // open is passed over, so it does not hide the others.
        if (bundle && bundle->bundleIdentifier == identifier) return std::move(*bundle);
    }
    return std::nullopt;
}

std::optional<ServiceBundle> ServiceBundle::containing(const std::filesystem::path& executablePath) {
    auto macos = executablePath.parent_path();
    if (macos.filename() != "MacOS") return std::nullopt;
    // From X.xpc/Contents/MacOS/run, macos is X.xpc/Contents/MacOS, and two parents up is X.xpc.
    auto bundle = open(macos.parent_path().parent_path());
    // The bundle's path came from executablePath, so this tells whether the file name is the
    // declared executable: another program beside it in MacOS does not count.
    if (!bundle || bundle->executablePath() != executablePath) return std::nullopt;
    return std::move(*bundle);
}

}  // namespace bw::ipc
