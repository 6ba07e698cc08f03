// The fixed forms of animation record texts, matched by hand in one pass: the easing form in
// particular must stay linear on 8 KiB of digits, where a backtracking matcher is quadratic.
#pragma once

#include <string_view>

namespace bw::AnimationPatterns {

// [A-Za-z0-9_-]{1,128}
bool isAnimationName(std::string_view text);
// --[A-Za-z0-9_-]{1,128}, or -?[a-z][a-z-]{0,63}
bool isKeyframeProperty(std::string_view text);
// (-webkit-)?(animation|transition) followed by "-" or the end
bool isAnimationProperty(std::string_view text);
// A keyword, cubic-bezier() of four numbers, steps() or linear() of at most 8192 characters.
bool isEasing(std::string_view text);

}  // namespace bw::AnimationPatterns
