// The one interface through which an engine reports to its owner. A local engine calls it only on
// its own thread, one call at a time, with no engine lock held; it holds its delegate weakly, so an
// owner keeps its delegate in a shared_ptr and a delegate that has gone away is simply not called.
// Its messages and their defaults are the rows of `SandboxEngineMessages.h`.
#pragma once

#include "WidgetSandbox/engine/SandboxEngineMessages.h"

#define BW_DELEGATE_DECLARE(method, byDefault, params, names) BW_DELEGATE_##byDefault(method, params, names)
#define BW_DELEGATE_abstract(method, params, names) virtual void method BW_WITH_ENGINE params = 0;
#define BW_DELEGATE_defined(method, params, names) virtual void method BW_WITH_ENGINE params;
#define BW_DELEGATE_ignored(method, params, names) \
    virtual void method BW_WITH_ENGINE params {    \
        ignoreArguments(engine);                   \
        ignoreArguments names;                     \
    }
#define BW_DELEGATE_QUERY(method, params, Reply) virtual Reply method BW_WITH_ENGINE params = 0;

namespace bw {

class SandboxEngineDelegate {
public:
    virtual ~SandboxEngineDelegate() = default;

    BW_ENGINE_DELEGATE_MESSAGES(BW_DELEGATE_DECLARE)
    BW_ENGINE_DELEGATE_QUERIES(BW_DELEGATE_QUERY)
};

}  // namespace bw

#undef BW_DELEGATE_DECLARE
#undef BW_DELEGATE_abstract
#undef BW_DELEGATE_defined
#undef BW_DELEGATE_ignored
#undef BW_DELEGATE_QUERY
