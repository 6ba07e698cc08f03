#include "WidgetSandbox/runtime/json/Clipped.h"

#include "platform/Text.h"

namespace bw {

std::string clipped(std::string_view text, size_t limit) {
    // A unit takes at most three bytes, so only a text of up to 3 x limit bytes may fit.
    if (text.size() <= limit || (text.size() <= 3 * limit && utf16Length(text) <= limit)) return std::string(text);
    return utf16Prefix(text, limit) + "\xE2\x80\xA6";
}

}  // namespace bw
