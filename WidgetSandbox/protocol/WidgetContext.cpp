/*
 * Derives the applied context on a copy, so the original flags remain and repeating the call
 * changes nothing.
 */
#include "WidgetSandbox/protocol/WidgetContext.h"

namespace bw {

WidgetContext WidgetContext::effective() const {
    WidgetContext result = *this;
    if (preview) {
        result.isCopy = false;
        result.canQuery = false;
        result.backgroundQuery = false;
        result.wallet = false;
    } else {
        result.wallet = canQuery && wallet;
    }
    return result;
}

}  // namespace bw
