/*
 * Checks the messages of one protocol against its table of method signatures, which is filled at
 * construction and looked up by selector.
 */
#include "ipc/Interface.h"

#include <cstdlib>

namespace bw::ipc {

bool matches(const std::vector<ArgumentType>& types, const std::vector<IpcValue>& values) {
    if (types.size() != values.size()) return false;
    for (size_t i = 0; i < types.size(); ++i) {
        if (values[i].kind() == types[i].kind) continue;
        // Null passes only where the type is optional: for `optionalData`, null matches and text
        // does not.
        if (values[i].isNull() && types[i].optional) continue;
        return false;
    }
    return true;
}

Interface::Interface(std::string protocolName, std::vector<MethodSignature> methods)
    : protocolName_(std::move(protocolName)), methods_(std::move(methods)) {
    for (size_t i = 0; i < methods_.size(); ++i) {
        // A table with a duplicate or empty selector is a programming error.
        if (methods_[i].selector.empty() || !bySelector_.emplace(methods_[i].selector, i).second) std::abort();
    }
}

const MethodSignature* Interface::method(std::string_view selector) const {
    auto it = bySelector_.find(std::string(selector));
    // Points into `methods_`, which no method changes, so it stays valid as long as the Interface
    // does.
    return it == bySelector_.end() ? nullptr : &methods_[it->second];
}

}  // namespace bw::ipc
