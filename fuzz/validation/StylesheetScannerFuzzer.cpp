// The stylesheet scanner and the other text measures over any bytes.
#include <string_view>

#include "WidgetSandbox/validation/StylesheetScanner.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/validation/FuzzOracle.h"

BW_FUZZ_TARGET(StylesheetScannerFuzzer) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto counts = bw::StylesheetScanner::scanStylesheet(text);
    // Every counted block is opened by a "{" of the text.
    int64_t braces = 0;
    for (char c : text) braces += c == '{';
    bw::fuzz::require(counts.rules >= 0 && counts.keyframes >= 0 && counts.rules + counts.keyframes <= braces);
    bw::fuzz::require(bw::StylesheetScanner::quotedText(text).size() <= 3 * size + 3);
    bw::fuzz::require(bw::StylesheetScanner::complexUnitCount(text) <= int64_t(2 * size));
    bw::StylesheetScanner::mentionsSrcOrHref(text);
    return 0;
}
