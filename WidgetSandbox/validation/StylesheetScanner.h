// Small single-pass measures of CSS text: rule and @keyframes counts of a stylesheet, the text
// inside its string literals, complex-script units, and the words src and href in names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bw::StylesheetScanner {

struct Counts {
    int64_t rules = 0;
    int64_t keyframes = 0;
    bool operator==(const Counts&) const = default;
};

// Counts rule blocks (nested ones included) and keyframes blocks, skipping strings and comments.
Counts scanStylesheet(std::string_view css);
// The lower-cased first up to 24 UTF-16 units of [from, to) after its leading white space.
std::u16string preludeHead(std::u16string_view units, size_t from, size_t to);
bool isKeyframesPrelude(std::u16string_view head);
// The contents of the text's string literals, joined, with escapes resolved.
std::string quotedText(std::string_view css);
// UTF-16 units above U+058F (an astral character counts 2).
int64_t complexUnitCount(std::string_view text);
// "src" or "href" anywhere, in any ASCII letter case.
bool mentionsSrcOrHref(std::string_view text);

}  // namespace bw::StylesheetScanner
