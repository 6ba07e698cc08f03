// Expands icon references in widget strings. The binary op decoder takes an optional instance from
// its caller and reaches it only through these three operations, on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bw {

class IconExpansion {
public:
    virtual ~IconExpansion() = default;

    // True when the run holds "icon:" (any ASCII letter case) ending at byte 4 or later.
    static bool mentionsIcon(std::string_view bytes);

    // A replacement for one string, or none when it stays unchanged. The context name decides
    // whether a whole-token icon may be replaced; url(...) references are replaced in every case.
    // Limits and "icon-limit" diagnostics belong to the implementation; nothing fails here.
    virtual std::optional<std::string> expandAttribute(std::string_view value,
                                                       std::optional<std::string_view> name) = 0;

    // One op's JSON text with each url(...) icon reference expanded; unchanged without "icon:".
    virtual std::string expandText(std::string text) = 0;
};

}  // namespace bw
