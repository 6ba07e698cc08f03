// The engine backends this build has: the native one, and the boxed one where the box was built.
#pragma once

#include <vector>

#include "WidgetSandbox/runtime/QuickJSBackend.h"

namespace bw::test {

inline std::vector<QuickJSBackend> backendsOfThisBuild() {
    std::vector<QuickJSBackend> backends{QuickJSBackend::native};
    if (isBoxedAvailable()) backends.push_back(QuickJSBackend::boxed);
    return backends;
}

}  // namespace bw::test
