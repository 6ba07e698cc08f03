// The library's version numbers; the bundle version stamp is built from them.
#pragma once

#include <string_view>

namespace bw::WidgetSandboxVersion {

inline constexpr std::string_view version = "0.6.5";
inline constexpr int protocolVersion = 1;
inline constexpr int profileVersion = 1;
inline constexpr int sdkVersion = 1;

}  // namespace bw::WidgetSandboxVersion
