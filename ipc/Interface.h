// The selector table of one protocol: each method's argument kinds and, for a method that takes a
// reply callback, the reply's kinds. A message or reply that does not match it is a protocol
// violation and ends the connection.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipc/IpcValue.h"

namespace bw::ipc {

struct ArgumentType {
    ValueKind kind = ValueKind::null;
    bool optional = false;  // null also matches
    bool operator==(const ArgumentType&) const = default;
};

namespace Arg {
inline constexpr ArgumentType boolean{ValueKind::boolean};
inline constexpr ArgumentType int64{ValueKind::int64};
inline constexpr ArgumentType real{ValueKind::real};
inline constexpr ArgumentType text{ValueKind::text};
inline constexpr ArgumentType optionalText{ValueKind::text, true};
inline constexpr ArgumentType data{ValueKind::data};
inline constexpr ArgumentType optionalData{ValueKind::data, true};
inline constexpr ArgumentType file{ValueKind::file};
}  // namespace Arg

struct MethodSignature {
    std::string selector;
    std::vector<ArgumentType> arguments{};
    bool hasReply = false;
    std::vector<ArgumentType> reply{};

    // A message without reply, and one whose last argument is a reply callback.
    static MethodSignature message(std::string selector, std::vector<ArgumentType> arguments = {}) {
        return {std::move(selector), std::move(arguments), false, {}};
    }
    static MethodSignature withReply(std::string selector, std::vector<ArgumentType> arguments,
                                     std::vector<ArgumentType> reply) {
        return {std::move(selector), std::move(arguments), true, std::move(reply)};
    }
};

bool matches(const std::vector<ArgumentType>& types, const std::vector<IpcValue>& values);

class Interface {
public:
    Interface(std::string protocolName, std::vector<MethodSignature> methods);
    static std::shared_ptr<const Interface> make(std::string protocolName, std::vector<MethodSignature> methods) {
        return std::make_shared<const Interface>(std::move(protocolName), std::move(methods));
    }

    const std::string& protocolName() const { return protocolName_; }
    const std::vector<MethodSignature>& methods() const { return methods_; }
    const MethodSignature* method(std::string_view selector) const;

private:
    std::string protocolName_;
    std::vector<MethodSignature> methods_;
    std::unordered_map<std::string, size_t> bySelector_;
};

}  // namespace bw::ipc
