// The URL policy over any value: only fragments and data: images ever come back.
#include <string>
#include <string_view>

#include "WidgetSandbox/validation/URLPolicy.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/validation/FuzzOracle.h"

BW_FUZZ_TARGET(UrlPolicyFuzzer) {
    static const bw::TextSet mime{"image/png", "image/gif", "image/jpeg", "image/webp"};
    std::string_view value(reinterpret_cast<const char*>(data), size);
    for (bool images : {false, true}) {
        if (auto kept = bw::URLPolicy::checkURLValue(value, images, mime)) {
            bool fragment = !kept->empty() && (*kept)[0] == '#';
            bw::fuzz::require(fragment || (images && bw::URLPolicy::hasPrefixIgnoringCase(*kept, "data:")));
        }
    }
    // The body of any data: URL, sized without a type check.
    std::string url = "data:image/png;base64," + std::string(value);
    bw::URLPolicy::DataBytes bytes(url);
    bw::URLPolicy::sniffImageSize(bytes);
    bw::URLPolicy::DataBytes plain("data:image/gif," + std::string(value));
    bw::URLPolicy::sniffImageSize(plain);
    return 0;
}
