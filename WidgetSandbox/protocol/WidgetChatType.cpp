#include "WidgetSandbox/protocol/WidgetChatType.h"

namespace bw {

std::string_view rawValue(WidgetChatType type) {
    switch (type) {
    case WidgetChatType::Private: return "private";
    case WidgetChatType::Group: return "group";
    case WidgetChatType::Supergroup: return "supergroup";
    case WidgetChatType::Channel: return "channel";
    }
    return "private";
}

std::optional<WidgetChatType> chatTypeFromRaw(std::string_view raw) {
    for (WidgetChatType type : allWidgetChatTypes)
        if (rawValue(type) == raw) return type;
    return std::nullopt;
}

}  // namespace bw
