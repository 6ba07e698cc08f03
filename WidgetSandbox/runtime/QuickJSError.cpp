/*
 * Turns an error's kind and text into one message, leaving the engine's own texts unchanged.
 */
#include "WidgetSandbox/runtime/QuickJSError.h"

namespace bw {

std::string QuickJSError::description() const {
    switch (kind) {
    case Kind::exception: return text;
    case Kind::outOfMemory: return text;
    case Kind::notAFunction: return text + " is not a function";
    case Kind::engineFault: return "engine fault: " + text;
    }
    // Reached only when kind holds no listed enumerator.
    return text;
}

}  // namespace bw
